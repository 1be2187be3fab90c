#include "service/own_address.h"

#include <gtest/gtest.h>

namespace navri::service {
namespace {

TEST(OwnAddressTest, ModelURLOnTheListenAddress) {
  struct Case {
    std::string addr, url;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "http://localhost:8080/v1", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"127.0.0.1:8080", "http://[::1]:8080/v1", true},
      {"127.0.0.1:8080", "http://0.0.0.0:8080/v1", true},
      {"0.0.0.0:8080", "http://localhost:8080/v1", true},
      {":8080", "http://127.0.0.2:8080/v1", true},
      {"[::]:80", "http://localhost/v1", true},  // the scheme's port
      {"10.0.0.5:8080", "http://10.0.0.5:8080/v1", true},
      {"0.0.0.0:8080", "http://10.0.0.5:8080/v1", false},  // may be this machine; not known here
      {"127.0.0.1:8080", "http://localhost:1234/v1", false},
      {"127.0.0.1:8080", "https://localhost/v1", false},
      {"127.0.0.1:8080", "http://model.example:8080/v1", false},
      {"127.0.0.1:0", "http://localhost:0/v1", false},  // an ephemeral port is never the model's
      {"127.0.0.1:8080", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnAddress(c.addr, c.url), c.own) << c.addr << " " << c.url;
}

TEST(OwnAddressTest, ListenAddressForm) {
  for (const char* good : {"127.0.0.1:8080", ":8080", "[::1]:0", "localhost:65535"}) {
    EXPECT_TRUE(CheckListenAddr(good)) << good;
  }
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:http", "host:70000", "::1:80", "h:-1"}) {
    EXPECT_FALSE(CheckListenAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace navri::service
