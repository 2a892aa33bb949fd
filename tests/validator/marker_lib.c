/* A library whose constructor leaves a mark where MACRO_MARKER says: a
 * plug-in that needs it would run this at load. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void atLoad(void)
{
    const char *path = getenv("MACRO_MARKER");
    if (path != NULL)
        close(open(path, O_CREAT | O_WRONLY, 0644));
}

int markerLibraryFunction(void)
{
    return 1;
}
