/* Loads a file as a host does, so that glibc's loader can tell what it
 * bound: run with LD_DEBUG=bindings, the loader writes each symbol it
 * binds for the file, and each name looked up here.  Arguments: the file,
 * then the names to look up.  Exits 0 once loaded, 1 when the load fails. */
#include <dlfcn.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == 0)
        return 1;
    for (int i = 2; i < argc; ++i)
        (void)dlsym(handle, argv[i]);
    return 0;
}
