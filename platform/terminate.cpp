// An uncaught exception ends the program at once: the default handler would drag the whole
// symbol demangler into every firmware program.
#include <cstdlib>

namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
