#pragma once
// Native glue of the mesh client over libgralo_mesh: 0 for success unless said otherwise.
#include <atomic>
#include <cstdint>

namespace common::mesh {

// Creates the receive descriptor into *epfd and starts the receive thread "tolv-mesh-clt" on it.
// -1 when no descriptor could be made; the thread error when no thread could be started (the
// descriptor is closed and *epfd set to -1).
int init_socket_recv_epoll(std::atomic<int32_t>* epfd);
// The receive thread: waits for up to 32 ready records at a time and calls the callback of each.
void sock_epoll_task_entry(int32_t epfd);
// A new mesh socket with the send time-out of 5000 ms; the descriptor or -1.
int32_t mesh_socket();
// Binds fd to the dotted IPv4 address and port; -1 for an address that is not one, else the mesh
// library's last error when the bind fails.
int32_t bind_fd(const char* ip, int32_t port, int32_t fd);
// Connects fd to the server; -1 for a bad address, else the mesh library's last error on failure
// (-1 when that is 0).
int32_t connect_server(const char* ip, int32_t port, int32_t fd);
// Watches fd for input and hang-up (mask 0x11) in the receive descriptor, the record calling
// onCommonRecvMsg; 0 or -1.
int32_t add_epoll(int32_t fd);
// Stops watching fd; 0 or -1.
int32_t remove_from_epoll(int32_t fd);
// Abandons the socket's connection (mesh descriptors are kernel sockets): shuts both directions down,
// so a send blocked on it returns, and makes its later close reset the connection, so bytes the peer
// never took do not hold the local address for a new connection to the same server. The descriptor
// stays open. 0 or -1.
int32_t shutdown_fd(int32_t fd);

// The receive descriptor (-1 before InitEpoll succeeded).
int32_t receive_epoll_fd();

}  // namespace common::mesh
