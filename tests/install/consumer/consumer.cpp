// A program built against the installed library: it starts the library,
// reads an error text and fails to connect to a port nobody listens on.
#include <popclient.h>
#include <popclient_resources.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    PopStartup(PopResourceModule());
    if (!PopInitialize(nullptr)) return 3;
    char text[128] = {};
    PopGetErrorText(POP_ERROR_AUTH_FAILED, text, sizeof text);
    int handle = PopConnect("127.0.0.1", std::atoi(argv[1]), 5);
    std::printf("%s\nconnect %d %d\n", text, handle, PopGetLastError());
    PopUninitialize();
    PopShutdown();
    return 0;
}
