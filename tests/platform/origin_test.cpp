// Which development server may stand in for the app's own origin, and which
// addresses belong to an origin.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/net.hpp"

namespace {

TEST(LoopbackDevOrigin, OnlyPlainHttpOnALoopbackHostWithAPort) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://localhost:5173/", "http://localhost:5173"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"HTTP://LocalHost:5173/", "http://localhost:5173"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:5173/", "http://[::1]:5173"},
      {"http://localhost:65535/", "http://localhost:65535"},
      // Not loopback, or dressed up as it.
      {"http://example.com:5173/", nullptr},
      {"http://localhost.example.com:5173/", nullptr},
      {"http://127.0.0.2:5173/", nullptr},
      {"http://0.0.0.0:5173/", nullptr},
      {"http://user@localhost:5173/", nullptr},
      {"http://localhost:5173@example.com/", nullptr},
      {"http://example.com/?localhost:5173", nullptr},
      // Other schemes, no port, bad ports, paths.
      {"https://localhost:5173/", nullptr},
      {"file:///tmp/index.html", nullptr},
      {"localhost:5173", nullptr},
      {"http://localhost/", nullptr},
      {"http://[::1]/", nullptr},
      {"http://localhost:/", nullptr},
      {"http://localhost:0/", nullptr},
      {"http://localhost:05173/", nullptr},
      {"http://localhost:65536/", nullptr},
      {"http://localhost:99999999999/", nullptr},
      {"http://localhost:51x3/", nullptr},
      {"http://localhost:5173/app/", nullptr},
      {"http://localhost:5173/?x=1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto origin = wsh::loopback_dev_origin(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin) << c.url << ": " << origin.error();
      EXPECT_EQ(origin.value(), c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin) << c.url << " was taken as " << origin.value();
    }
  }
}

TEST(UrlInOrigin, TheOriginThenAPathQueryOrFragment) {
  const std::string dev = "http://localhost:5173";
  const std::string app = "velmorant://localhost";
  struct Case {
    const std::string& origin;
    const char* url;
    bool in;
  };
  const Case cases[] = {
      {dev, "http://localhost:5173", true},
      {dev, "http://localhost:5173/", true},
      {dev, "http://LOCALHOST:5173/src/main.tsx?t=1", true},
      {dev, "http://localhost:5173#top", true},
      {dev, "http://localhost:5173?x", true},
      {dev, "http://localhost:51730/", false},
      {dev, "http://localhost:5173.example.com/", false},
      {dev, "http://localhost:5173@example.com/", false},
      {dev, "http://localhost:5174/", false},
      {dev, "http://127.0.0.1:5173/", false},
      {dev, "https://localhost:5173/", false},
      {dev, "http://localhost/", false},
      {app, "velmorant://localhost/index.html", true},
      {app, "velmorant://localhost.evil/", false},
      {app, "http://localhost:5173/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wsh::url_in_origin(c.origin, c.url), c.in) << c.origin << " " << c.url;
}

}  // namespace
