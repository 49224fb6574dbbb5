// A GoogleTest suite base for the TLS tests: one set of test certificates for
// the whole suite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/test_pki.h"

namespace testsupport {

/// A test suite whose tests share one set of certificates, made once for the
/// suite (the openssl runs take a while).
class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::string Pki(const char* name) { return pki_->Path(name); }
  static inline TestPki* pki_ = nullptr;
};

}  // namespace testsupport
