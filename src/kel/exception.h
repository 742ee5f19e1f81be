// The system's exception family: every failure reported across a function boundary is one of
// these. Classes differ in type only (message and code live in kel::Exception), so handlers
// select them by base class; the default message of a class is its own unqualified name.
#pragma once
#include <exception>
#include <string>
#include <utility>

namespace kel {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, int code = 0)
      : message_(std::move(message)), code_(code) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  virtual const std::string& Message() const { return message_; }
  virtual int Code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

}  // namespace kel

// A family member without a default message: message (and code) must be given.
#define KEL_EXCEPTION_CLASS(Name, Base)                                                  \
  class Name : public Base {                                                             \
   public:                                                                               \
    explicit Name(std::string message, int code = 0) : Base(std::move(message), code) {} \
  }

// A family member whose default constructor carries its own name as the message.
#define KEL_EXCEPTION_CLASS_NAMED(Name, Base)                                            \
  class Name : public Base {                                                             \
   public:                                                                               \
    Name() : Base(#Name) {}                                                              \
    explicit Name(std::string message, int code = 0) : Base(std::move(message), code) {} \
  }

namespace kel {

KEL_EXCEPTION_CLASS(ExitProgramException, Exception);
KEL_EXCEPTION_CLASS_NAMED(FileNotFoundException, Exception);
KEL_EXCEPTION_CLASS_NAMED(FileNotExecutableException, Exception);
KEL_EXCEPTION_CLASS_NAMED(ArgumentListTooLongException, Exception);

KEL_EXCEPTION_CLASS_NAMED(SocketException, Exception);
KEL_EXCEPTION_CLASS_NAMED(ConnectionResetException, SocketException);
KEL_EXCEPTION_CLASS_NAMED(UnableToConnectException, SocketException);
KEL_EXCEPTION_CLASS_NAMED(UnableToResolveAddressException, SocketException);
KEL_EXCEPTION_CLASS_NAMED(UnableToCompleteSSLHandshakeException, SocketException);

KEL_EXCEPTION_CLASS_NAMED(ProtocolException, SocketException);
KEL_EXCEPTION_CLASS_NAMED(InvalidLoginException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(InvalidServerPromptException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(InvalidServerResponseException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(InvalidUrlException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(AnswerIsNotHTTPException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(InfiniteRedirectException, ProtocolException);

// Base of the IMAP client's errors; never thrown itself.
KEL_EXCEPTION_CLASS(IMAPException, ProtocolException);
KEL_EXCEPTION_CLASS_NAMED(InvalidMailboxException, IMAPException);
KEL_EXCEPTION_CLASS_NAMED(UnableToCopyException, IMAPException);
KEL_EXCEPTION_CLASS_NAMED(UnableToDeleteException, IMAPException);
KEL_EXCEPTION_CLASS_NAMED(UnableToEnterIdleStateException, IMAPException);
KEL_EXCEPTION_CLASS_NAMED(ExternalResetException, IMAPException);
KEL_EXCEPTION_CLASS_NAMED(InvalidMessageException, IMAPException);

// Base of the archive unpacker's errors.
KEL_EXCEPTION_CLASS(UnarchiverException, Exception);
KEL_EXCEPTION_CLASS(UnarchiverIOException, UnarchiverException);
KEL_EXCEPTION_CLASS(UnarchiverCapabilityException, UnarchiverException);
KEL_EXCEPTION_CLASS_NAMED(UnarchiverBadChecksumException, UnarchiverException);

}  // namespace kel

// The cluster control client's error (message of its own, code 0).
KEL_EXCEPTION_CLASS(ControllerException, kel::Exception);

namespace cgp {

// A failure answer of the mail server's CLI: message = the answer's text, code = its numeric code.
KEL_EXCEPTION_CLASS_NAMED(CLIException, kel::ProtocolException);
// A login the server neither took nor refused: its greeting is not a CLI's (code 200), or its
// answer is no refusal of the account (a code outside 500-599, such as "451 Server busy"). Still
// an InvalidLoginException for every caller that only shows why no session was made; a caller
// that acts on a refusal of the account catches this one first and treats it as no answer.
KEL_EXCEPTION_CLASS_NAMED(UnsettledLoginException, kel::InvalidLoginException);

}  // namespace cgp
