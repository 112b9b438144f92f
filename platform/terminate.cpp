// An uncaught exception ends the program at once: the default handler would drag the whole
// symbol demangler into every firmware program.
#include <cstddef>
#include <cstdlib>

namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

// Firmware code throws nothing, so a throw from the C++ runtime can only end in abort. Taking
// the exception allocator's place keeps the runtime's emergency exception pool (a heap block
// set up before main) out of these short-lived programs.
extern "C" {
[[noreturn]] void *__cxa_allocate_exception(std::size_t) noexcept { std::abort(); }
void __cxa_free_exception(void *) noexcept { std::abort(); }
[[noreturn]] void *__cxa_allocate_dependent_exception() noexcept { std::abort(); }
void __cxa_free_dependent_exception(void *) noexcept { std::abort(); }
}
