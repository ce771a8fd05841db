// kxd's metadata endpoint reads a request head from anyone before any authentication: whatever
// the head, the answer is one of the four whole responses, and the record goes out only for
// "GET /api/connection".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/metadata_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string body = "{\"address\":\"127.0.0.1:22\"}";
  const std::string answer = kx::service::AnswerRequestHead(head, body);
  const bool whole = answer.starts_with("HTTP/1.1 200 OK\r\n") ||
                     answer.starts_with("HTTP/1.1 400 Bad Request\r\n") ||
                     answer.starts_with("HTTP/1.1 404 Not Found\r\n") ||
                     answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n");
  if (!whole) __builtin_trap();
  if (answer.starts_with("HTTP/1.1 200") &&
      (!head.starts_with("GET /api/connection") || !answer.ends_with("\r\n\r\n" + body))) {
    __builtin_trap();
  }
  return 0;
}
