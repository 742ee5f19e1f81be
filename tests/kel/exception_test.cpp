/*
 * Checks the exception classes declared in kel/exception.h. A default-constructed one must report
 * its unqualified class name through both what() and Message(), with code 0. Throwing and catching
 * show which base classes each one derives from, with negative cases for the bases it must not
 * have. Copying and rethrowing must keep the message, the code and the thrown type.
 */
#include "kel/exception.h"

#include <gtest/gtest.h>

namespace {

template <class E>
void ExpectDefaultMessage(const char* name) {
  // The object is const, so what(), Message() and Code() must all be callable on a const instance.
  const E e;
  EXPECT_STREQ(e.what(), name);
  EXPECT_EQ(e.Message(), name);
  // The streamed name tells which of the many classes failed, since a code of 0 alone does not
  // identify it.
  EXPECT_EQ(e.Code(), 0) << name;
}

TEST(Exception, DefaultMessagesAreTheUnqualifiedClassNames) {
  ExpectDefaultMessage<kel::FileNotFoundException>("FileNotFoundException");
  ExpectDefaultMessage<kel::FileNotExecutableException>("FileNotExecutableException");
  ExpectDefaultMessage<kel::ArgumentListTooLongException>("ArgumentListTooLongException");
  ExpectDefaultMessage<kel::SocketException>("SocketException");
  ExpectDefaultMessage<kel::ConnectionResetException>("ConnectionResetException");
  ExpectDefaultMessage<kel::UnableToConnectException>("UnableToConnectException");
  ExpectDefaultMessage<kel::UnableToResolveAddressException>("UnableToResolveAddressException");
  ExpectDefaultMessage<kel::UnableToCompleteSSLHandshakeException>(
      "UnableToCompleteSSLHandshakeException");
  ExpectDefaultMessage<kel::ProtocolException>("ProtocolException");
  ExpectDefaultMessage<kel::InvalidLoginException>("InvalidLoginException");
  ExpectDefaultMessage<kel::InvalidServerPromptException>("InvalidServerPromptException");
  ExpectDefaultMessage<kel::InvalidServerResponseException>("InvalidServerResponseException");
  ExpectDefaultMessage<kel::InvalidUrlException>("InvalidUrlException");
  ExpectDefaultMessage<kel::AnswerIsNotHTTPException>("AnswerIsNotHTTPException");
  ExpectDefaultMessage<kel::InfiniteRedirectException>("InfiniteRedirectException");
  ExpectDefaultMessage<cgp::CLIException>("CLIException");
  ExpectDefaultMessage<kel::InvalidMailboxException>("InvalidMailboxException");
  ExpectDefaultMessage<kel::UnableToCopyException>("UnableToCopyException");
  ExpectDefaultMessage<kel::UnableToDeleteException>("UnableToDeleteException");
  ExpectDefaultMessage<kel::UnableToEnterIdleStateException>("UnableToEnterIdleStateException");
  ExpectDefaultMessage<kel::ExternalResetException>("ExternalResetException");
  ExpectDefaultMessage<kel::InvalidMessageException>("InvalidMessageException");
  ExpectDefaultMessage<kel::UnarchiverBadChecksumException>("UnarchiverBadChecksumException");
}

// Throws an E and reports whether a handler for Base received it.
template <class Base, class E>
bool CaughtBy() {
  try {
    // Anything not derived from Base lands in catch (...) and becomes false, so the check never
    // lets an exception escape the test.
    throw E();
  } catch (const Base&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(Exception, HandlersSelectByBaseClass) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((CaughtBy<kel::SocketException, cgp::CLIException>()));
  EXPECT_TRUE((CaughtBy<kel::SocketException, kel::InvalidMailboxException>()));
  EXPECT_TRUE((CaughtBy<kel::SocketException, kel::ConnectionResetException>()));
  EXPECT_TRUE((CaughtBy<kel::ProtocolException, cgp::CLIException>()));
  EXPECT_TRUE((CaughtBy<kel::ProtocolException, kel::ExternalResetException>()));
  EXPECT_TRUE((CaughtBy<kel::IMAPException, kel::InvalidMessageException>()));
  EXPECT_TRUE((CaughtBy<kel::UnarchiverException, kel::UnarchiverBadChecksumException>()));
  EXPECT_TRUE((CaughtBy<std::exception, kel::FileNotFoundException>()));
  // Being a SocketException does not make a class a ProtocolException, even though CLIException is
  // both.
  EXPECT_FALSE((CaughtBy<kel::ProtocolException, kel::ConnectionResetException>()));
  EXPECT_FALSE((CaughtBy<kel::IMAPException, cgp::CLIException>()));
  EXPECT_FALSE((CaughtBy<kel::SocketException, kel::FileNotFoundException>()));
}

TEST(Exception, CopiesKeepMessageCodeAndDynamicType) {
  const cgp::CLIException original("Unknown account", 512);
  const cgp::CLIException copy(original);
  EXPECT_EQ(copy.Code(), 512);
  EXPECT_EQ(copy.Message(), "Unknown account");

  try {
    try {
      throw kel::ExitProgramException("", 54);
    } catch (const kel::Exception&) {
      // A bare throw rethrows the same object, so the outer handler still matches
      // ExitProgramException; throwing the caught reference by value would copy only its
      // kel::Exception part.
      throw;
    }
  } catch (const kel::ExitProgramException& e) {
    EXPECT_EQ(e.Code(), 54);
    // An explicitly empty message stays empty instead of falling back to the class name.
    EXPECT_EQ(e.Message(), "");
  }

  // A message given without a code leaves the code at 0.
  EXPECT_EQ(ControllerException("ServerName: (empty string)").Code(), 0);
}

}  // namespace
