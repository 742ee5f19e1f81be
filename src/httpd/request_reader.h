// Reading one request from the bytes of its connection, in whatever pieces they arrive: the head
// (bounded by kMaxHeadBytes), the server's verdict on it, then the body into form fields and
// upload files. Used by the server's event loop and by the blocking HandleConnection alike.
// Never throws for bad input: a refusal is an answer (Answer) or a silent drop.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/httpd.h"

namespace kel {

class BodyReader;

class RequestReader {
 public:
  enum class Step {
    kMore,    // more bytes wanted
    kHead,    // the head is whole and parsed: ask the server's CheckHead, then StartBody
    kWhole,   // the request is whole: Take it
    kAnswer,  // answer Answer() at once and close
    kDrop,    // close without an answer
  };

  RequestReader(HTTPd& server, std::unique_ptr<HTTPd::Request> request);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  HTTPd::Request& Request() { return *request_; }
  Step FeedHead(std::string_view bytes);
  // Applies the server's verdict to the head: the body is read (kMore), or there is none
  // (kWhole), or the request is refused (kAnswer).
  Step StartBody(const HTTPd::HeadVerdict& verdict);
  Step FeedBody(std::string_view bytes);
  // The peer ended its input: a head is dropped, a body is handled with what arrived.
  Step EndOfInput();
  std::size_t BodyReceived() const { return received_; }
  bool ReadingBody() const { return readingBody_; }
  // The early answer of kAnswer.
  HTTP::Response& Answer() { return answer_; }
  // The whole request (after kWhole), its form fields decoded.
  std::unique_ptr<HTTPd::Request> Take();

 private:
  Step Refuse(int code);
  Step ParseHead();

  HTTPd& server_;
  std::unique_ptr<HTTPd::Request> request_;
  std::string buffer_;  // the head, and the first body bytes that came with it
  std::size_t headEnd_ = std::string::npos;
  bool post_ = false;
  bool readingBody_ = false;
  bool hasLength_ = false;
  std::size_t expected_ = 0;
  std::size_t received_ = 0;
  std::unique_ptr<BodyReader> body_;
  HTTP::Response answer_;
};

}  // namespace kel
