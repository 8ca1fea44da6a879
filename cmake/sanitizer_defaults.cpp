// Default options of the sanitizer runtimes, read before main(); the
// variables ASAN_OPTIONS and UBSAN_OPTIONS still override them. A library
// preloaded by a test (to inject faults, say) comes before the runtime in
// the library list, which the runtime would otherwise refuse.
extern "C" {

const char *__asan_default_options() {
  return "exitcode=86:detect_leaks=1:strict_string_checks=1:"
         "detect_stack_use_after_return=1:check_initialization_order=1:"
         "verify_asan_link_order=0";
}

const char *__ubsan_default_options() {
  return "exitcode=86:print_stacktrace=1:halt_on_error=1";
}

const char *__lsan_default_options() { return "exitcode=86"; }
}
