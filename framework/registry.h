// The service registry: one row per service, in the fixed order that shutdown and the usage
// listing follow. The table itself sits above every subsystem (registry.cpp at the top of the
// tree); the framework reaches it only through the declaration below.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

// Rows name their fields (designated initialisers, in this order); an operation a row leaves
// out is absent.
struct ServiceEntry {
    const char *name = nullptr;
    void (*start)() = nullptr;
    const char *deps = nullptr;  // space-separated setting names the running service depends on
    const char *proc = nullptr;  // daemon whose absence makes a start run again
    void (*stop)() = nullptr;
    int (*main)(int argc, char **argv) = nullptr;
    void (*restart)() = nullptr;  // native restart, used instead of stop-then-start
};

inline constexpr std::size_t SERVICE_COUNT = 156;
extern const std::array<ServiceEntry, SERVICE_COUNT> services;

// First row of the table with this exact name, or null.
const ServiceEntry *find_service(std::span<const ServiceEntry> table, std::string_view name);

// Entry point of the program, both as `service` and under a link name.
int service_main(int argc, char **argv);
// The dispatcher over any table (the program passes the registry).
int service_dispatch(std::span<const ServiceEntry> table, int argc, char **argv);
// The vector a `service <name> main args...` routine receives: name, then args.
char **main_arguments(int argc, char **argv);

// One operation of a row found by name, run in this process (service_start and its kin over
// the registry; tests pass a table of their own).
enum class ServiceOp { start, stop, restart };
void service_call(std::span<const ServiceEntry> table, const char *name, ServiceOp op);
