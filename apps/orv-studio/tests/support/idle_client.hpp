#pragma once
// A gateway client with nobody on the other end, for tests that only hand a client on (the
// maintenance page gives it to its worker): one end of a socket pair, its I/O task never run.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <optional>

#include <gtest/gtest.h>

#include <canopen_gateway_sdk/client.hpp>

struct IdleClient {
  IdleClient() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    peer = fds[1];
    auto spawned = canopen_gateway_sdk::SerialClient::spawn(io.get_executor(), canopen_gateway_sdk::SerialPort(fds[0]));
    if (!spawned) {
      ADD_FAILURE() << "spawn";
      return;
    }
    client.emplace(spawned->first);
  }
  ~IdleClient() {
    client.reset();
    if (peer >= 0) ::close(peer);
  }
  asio::io_context io;
  std::optional<canopen_gateway_sdk::SerialClient> client;
  int peer = -1;
};
