#include <gtest/gtest.h>
#include <chrono>
#include "pkg/s3/copy_object.h"
#include "pkg/s3/http_fixture_test_util.h"
using namespace sc; using namespace sc::s3; using namespace sc::s3::testing;
TEST(T, Timing) {
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&]{ return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()-t0).count(); };
  {
  FixtureServer src([](FixtureRequest&, FixtureConn& c){ c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"); });
  FixtureServer dst([](FixtureRequest& r, FixtureConn& c){ c.ReadBody(r, [](std::string_view){}); c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"); });
  printf("servers up %ld\n", ms());
  PresignClient a(src.endpoint(), "A", "S", ""), b(dst.endpoint(), "A", "S", "");
  Error e = CopyObject(Context::Background(), a, "b", b, "b", {"k", 5, ""});
  printf("copy done %ld %s\n", ms(), e.message().c_str());
  }
  printf("servers down %ld\n", ms());
}
