// A host's own plugin, which the tests load as /proc/self/fd/N beside the driver: it has a symbol
// that the recognition library has not.
extern "C" __attribute__((visibility("default"))) int host_plugin_mark() { return 4242; }
