#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace navri::testing {

// A plain TCP client on 127.0.0.1, for requests no HTTP client would send
// (pipelined, oversized, with trailers) and for connections left idle.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view s) const;
  void Close();
  // Everything received so far, reading for up to d until want has arrived
  // (or the peer closed).
  std::string Read(Duration d, std::string_view want = "\r\n\r\n");
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

}  // namespace navri::testing
