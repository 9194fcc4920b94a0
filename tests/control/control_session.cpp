#include "tests/control/control_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int ClosedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

void PointAt(ControlHost& host, int port) {
    host.Put("HostAddress", Text("127.0.0.1"));
    host.Put("RemotePort", Short(static_cast<short>(port)));
    host.Put("Username", Text("ann"));
    host.Put("Password", Text("pw"));
    host.Put("Timeout", Short(5));
}

void ScriptLogin(DialogServer& server, const std::string& stat) {
    server.Send("+OK ready\r\n").Reply("USER ann", "+OK\r\n").Reply("PASS pw", "+OK\r\n").Reply("STAT", stat);
}
