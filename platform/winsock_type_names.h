// The socket types by their plain names, for a namespace that works in
// them: included inside that namespace (so no include guard). Each name is
// a using-declaration, not a using-directive, so inside the namespace it
// hides the C library's type of the same name (timeval, fd_set, hostent).
// Needs platform/winsock.h included first, outside the namespace.
using winsock::ADDRINFOA;
using winsock::BlockingHookProc;
using winsock::fd_set;
using winsock::hostent;
using winsock::in_addr;
using winsock::protoent;
using winsock::servent;
using winsock::sockaddr;
using winsock::sockaddr_in;
using winsock::SOCKET;
using winsock::timeval;
using winsock::u_long;
using winsock::u_short;
using winsock::WSADATA;
using winsock::WSAGetLastError_proc;
using winsock::WSASetLastError_proc;
