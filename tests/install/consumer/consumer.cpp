// A program built against the installed library from the README's own
// lines: readme_start.h, which the install test writes from README.md, holds
// their #include lines and runs the others in ReadmeStart. It starts the
// library as the README says, reads an error text and fails to connect to a
// port nobody listens on.
#include "readme_start.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ReadmeStart();
    if (!PopInitialize(nullptr)) return 3;
    char text[128] = {};
    PopGetErrorText(POP_ERROR_AUTH_FAILED, text, sizeof text);
    int handle = PopConnect("127.0.0.1", std::atoi(argv[1]), 5);
    std::printf("%s\nconnect %d %d\n", text, handle, PopGetLastError());
    PopUninitialize();
    PopShutdown();
    return 0;
}
