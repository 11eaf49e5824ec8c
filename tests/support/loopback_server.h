// LoopbackServer: the TCP listener underneath every fake peer of the tests (HTTP, WebSocket,
// CONNECT and SOCKS5 proxies, fake MQTT broker, Modbus devices).
//
// It listens on 127.0.0.1 (or the address given) on the port given, or on a free one chosen by
// the system when the port is 0; port() tells which. One accept thread takes connections in
// order and hands each to the handler on a thread of its own, with the connection's index
// (0, 1, ... in accept order). The handler uses the socket with blocking calls; several handlers
// may run at once, so anything they share with each other or with the test must be
// synchronised.
//
// Ownership: the server owns every accepted socket. A handler may shut its socket down, set
// options on it or dup() its descriptor, but never closes it: when the handler returns, the
// server closes the socket (a linger of zero set by the handler turns that close into a reset),
// and only then does the connection stop counting as open. This keeps a descriptor from being
// reused while the server may still shut it down.
//
// Stopping: Stop() (also run by the destructor) closes the listener so that later dials are
// refused, shuts down every connection still open (a handler blocked in a read or a write
// returns then, and Pause() returns early), and joins every thread. It must run on a thread
// that is not one of the server's own; StopAccepting() and ShutdownAll() may be called from
// anywhere, a handler included. A fake owning a server declares it as its last member, so that
// the handlers are gone before the state they use.
#pragma once

#include <utility>  // before asio

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Handler = std::function<void(Socket& socket, int index)>;

  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
  };

  // Listens at once; throws when the address cannot be bound.
  explicit LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), Options{}) {}
  LoopbackServer(Handler handler, Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and those whose handler has not yet returned.
  int accepted() const;
  int open() const;

  // Closes the listener: later dials are refused. Connections already accepted go on.
  void StopAccepting();
  // Shuts down every open connection from the server's side; the server goes on accepting.
  void ShutdownAll();
  // Waits `d` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d) const;
  void Stop();

  // For further sockets a handler opens (a proxy's upstream connection).
  boost::asio::io_context& context() { return io_; }

 private:
  struct Conn {
    Socket socket;
    std::thread thread;
    bool done = false;
    explicit Conn(boost::asio::io_context& io) : socket(io) {}
  };

  void AcceptLoop();
  void Serve(Conn& c, int index);

  Handler handler_;
  boost::asio::io_context io_;  // never run: every operation is a blocking one
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable stopped_cv_;
  bool stopping_ = false;
  bool listening_ = true;
  int accepted_ = 0;
  int open_ = 0;
  std::list<Conn> conns_;  // stable addresses: a handler holds its own entry
  std::thread accept_thread_;
};

}  // namespace testsupport
