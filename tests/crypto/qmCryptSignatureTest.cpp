#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>
#include <string>

#include "crypto/qmConfig.h"
#include "crypto/qmCryptSignature.h"
#include "dkim/qmDkimConfig.h"

using namespace qm;

namespace {

// Keys shipped with python3-dkim's tests, read where Debian installs them.
const std::string KeyDir = "/usr/lib/python3/dist-packages/dkim/tests/data/";

TqmByteArray Bytes(const std::string& S) { return TqmByteArray(S.begin(), S.end()); }

std::string TempPath(const std::string& AName) {
  return ::testing::TempDir() + "qm-rsa-" + std::to_string(::getpid()) + "-" + AName;
}

void WriteFile(const std::string& APath, const TqmByteArray& AData) {
  std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(AData.data()),
                                               static_cast<std::streamsize>(AData.size()));
}

// Runs a shell command and fails the test when it does not succeed.
void Shell(const std::string& ACommand) { ASSERT_EQ(std::system(ACommand.c_str()), 0) << ACommand; }

TqmByteArray Sign(TqmSignatureRsa& ASigner, TqmRsaKey& AKey, const std::string& AData) {
  ASigner.Init();
  ASigner.SetPrivateKey(AKey);
  ASigner.UpdateHash(AData);
  return ASigner.Sign();
}

bool Check(TqmSignatureRsa& AChecker, TqmRsaKey& AKey, const std::string& AData,
           const TqmByteArray& ASignature) {
  AChecker.Init();
  AChecker.SetPublicKey(AKey);
  // In two pieces: the hash must not depend on how the data is cut.
  AChecker.UpdateHash(AData.substr(0, AData.size() / 2));
  AChecker.UpdateHash(Bytes(AData), static_cast<int>(AData.size() / 2), 1 << 30);
  return AChecker.CheckSignature(ASignature);
}

int CryptCode(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EqmCryptError& E) {
    return E.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(RsaKeyTest, GeneratedKeySignsAndTheThreeDerFormsCarryIt) {
  TqmOpenSslRsaKey Key;
  Key.Init();
  Key.SetKeySize(2048);
  Key.GenerateKey();
  EXPECT_EQ(Key.KeySize(), 2048);

  // Private key through PKCS #1 DER into another object, public key through
  // each public form into a third.
  TqmOpenSslRsaKey Private;
  Private.Init();
  Private.SetRsaPrivateKey(Key.GetRsaPrivateKey());
  TqmSignatureRsaSha256 Signer;
  const TqmByteArray Signature = Sign(Signer, Private, "The quick brown fox");
  ASSERT_EQ(Signature.size(), 256u);

  TqmOpenSslRsaKey FromInfo, FromPkcs1, FromComponents;
  FromInfo.SetPublicKeyInfo(Key.GetPublicKeyInfo());
  FromPkcs1.SetRsaPublicKey(Key.GetRsaPublicKey());
  TqmByteArray Modulus, Exponent;
  Key.GetRsaPublicKeyComponents(Modulus, Exponent);
  EXPECT_EQ(Exponent, (TqmByteArray{1, 0, 1}));
  EXPECT_EQ(Modulus.size(), 256u);
  TqmByteArray Padded = Modulus;
  Padded.insert(Padded.begin(), 0);  // a sign byte as DER writes it
  FromComponents.SetRsaPublicKeyComponents(Padded, TqmByteArray{0, 1, 0, 1});
  EXPECT_EQ(FromComponents.GetPublicKeyInfo(), Key.GetPublicKeyInfo());
  EXPECT_FALSE(FromInfo.HasPrivateKey());

  for (TqmRsaKey* Public : {static_cast<TqmRsaKey*>(&FromInfo), static_cast<TqmRsaKey*>(&FromPkcs1),
                            static_cast<TqmRsaKey*>(&FromComponents)}) {
    TqmSignatureRsaSha256 Checker;
    EXPECT_TRUE(Check(Checker, *Public, "The quick brown fox", Signature));
    TqmByteArray Flipped = Signature;
    Flipped[100] ^= 0x04;
    EXPECT_FALSE(Check(Checker, *Public, "The quick brown fox", Flipped));
    Checker.Init();
    Checker.SetPublicKey(*Public);
    Checker.UpdateHash("The quick brown fox");
    EXPECT_EQ(CryptCode([&] { Checker.Verify(Flipped); }), CRYPT_E_BAD_SIGNATURE);
    // The same signature does not pass for other data or another digest.
    TqmSignatureRsaSha1 Sha1Checker;
    EXPECT_FALSE(Check(Sha1Checker, *Public, "The quick brown fox", Signature));
    EXPECT_FALSE(Check(Checker, *Public, "The quick brown fox.", Signature));
  }
  // A public key cannot sign.
  TqmSignatureRsaSha256 NoSigner;
  NoSigner.Init();
  EXPECT_EQ(CryptCode([&] { NoSigner.SetPrivateKey(FromInfo); }), CRYPT_E_KEY_REQUIRED);
}

TEST(RsaKeyTest, AgreesWithOpenSslCommandLine) {
  // Our signature equals the one the openssl tool makes with the same key
  // (PKCS #1 v1.5 is deterministic), and the tool accepts ours.
  const std::string Data = TempPath("data"), Sig = TempPath("sig"), Pub = TempPath("pub");
  WriteFile(Data, Bytes("DKIM signs canonical text\r\n"));
  for (const char* Digest : {"sha1", "sha256"}) {
    Shell("openssl dgst -" + std::string(Digest) + " -sign " + KeyDir + "2048_testkey.key -out " + Sig +
        " " + Data);
    std::ifstream In(Sig, std::ios::binary);
    const TqmByteArray Theirs((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());

    TqmOpenSslRsaKey Key;
    Key.LoadPrivateKeyFromFile(KeyDir + "2048_testkey.key");
    TqmSignatureRsaSha1 Sha1;
    TqmSignatureRsaSha256 Sha256;
    TqmSignatureRsa& Signer = std::string(Digest) == "sha1" ? static_cast<TqmSignatureRsa&>(Sha1)
                                                            : static_cast<TqmSignatureRsa&>(Sha256);
    const TqmByteArray Ours = Sign(Signer, Key, "DKIM signs canonical text\r\n");
    EXPECT_EQ(Ours, Theirs) << Digest;

    WriteFile(Sig, Ours);
    WriteFile(Pub, Key.GetPublicKeyInfo());
    Shell("openssl dgst -" + std::string(Digest) + " -verify " + Pub +
        " -keyform DER -signature " + Sig + " " + Data + " > /dev/null");
  }
  std::remove(Data.c_str());
  std::remove(Sig.c_str());
  std::remove(Pub.c_str());
}

TEST(RsaKeyTest, LoadsPkcs1AndPkcs8InPemAndDer) {
  TqmOpenSslRsaKey Pkcs1Pem, Pkcs8Pem, Pkcs8Der, Pkcs1Der;
  Pkcs1Pem.LoadPrivateKeyFromFile(KeyDir + "2048_testkey.key");
  Pkcs8Pem.LoadPrivateKeyFromFile(KeyDir + "2048_testkey_PKCS8.key");
  const std::string Der = TempPath("pkcs8.der");
  Shell("openssl pkcs8 -topk8 -nocrypt -in " + KeyDir + "2048_testkey.key -outform DER -out " + Der);
  Pkcs8Der.LoadPrivateKeyFromFile(Der);
  std::remove(Der.c_str());
  Pkcs1Der.SetRsaPrivateKey(Pkcs1Pem.GetRsaPrivateKey());

  EXPECT_EQ(Pkcs1Pem.KeySize(), 2048);
  EXPECT_EQ(Pkcs8Der.GetRsaPrivateKey(), Pkcs1Pem.GetRsaPrivateKey());
  EXPECT_EQ(Pkcs1Der.GetRsaPrivateKey(), Pkcs1Pem.GetRsaPrivateKey());
  // The PKCS #8 file of the test data holds a key of its own; its public
  // half is published beside it.
  EXPECT_TRUE(Pkcs8Pem.HasPrivateKey());
  EXPECT_EQ(Pkcs8Pem.KeySize(), 2048);

  // PEM given as text.
  std::ifstream In(KeyDir + "1024_testkey.key");
  const std::string Pem((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  TqmOpenSslRsaKey FromText;
  FromText.LoadPrivateKeyFromText(Pem);
  EXPECT_EQ(FromText.KeySize(), 1024);
  TqmSignatureRsaSha256 Signer;
  EXPECT_EQ(Sign(Signer, FromText, "x").size(), 128u);
}

// Keys are read directly from PKCS #1 and PKCS #8 (a key loaded per
// message must not cost a generic decode): what the direct reader takes
// from cut or damaged bytes, OpenSSL's decoder takes too, as the same key.
TEST(RsaKeyTest, DirectKeyReaderAgreesWithTheDecoder) {
  TqmOpenSslRsaKey Key;
  Key.LoadPrivateKeyFromFile(KeyDir + "1024_testkey.key");
  const TqmByteArray Der = Key.GetRsaPrivateKey();
  ASSERT_NE(RsaPrivateKeyFromPemOrDer(Der), nullptr);
  std::mt19937 Random(6376);
  int Taken = 0;
  for (int I = 0; I < 400; ++I) {
    TqmByteArray Bytes = Der;
    if (I % 2)
      Bytes.resize(Random() % Der.size());
    else
      Bytes[Random() % Bytes.size()] ^= static_cast<uint8_t>(1 << (Random() % 8));
    TqmEvpPkeyPtr Direct = RsaPrivateKeyFromPemOrDer(Bytes);
    if (!Direct) continue;
    ++Taken;
    TqmOpenSslRsaKey FromDirect, FromDecoder;
    FromDirect.Adopt(std::move(Direct), true);
    FromDecoder.Adopt(DecodeKey(Bytes.data(), Bytes.size(), "RSA", true, "DER", "type-specific"), true);
    ASSERT_EQ(FromDirect.GetRsaPrivateKey(), FromDecoder.GetRsaPrivateKey()) << I;
  }
  // Flips inside the numbers still make a key; cuts never do.
  EXPECT_GT(Taken, 50);
}

TEST(RsaKeyTest, MissingAndInvalidKeysAreReported) {
  TqmOpenSslRsaKey Empty;
  Empty.Init();
  EXPECT_EQ(CryptCode([&] { Empty.GetRsaPublicKey(); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Empty.GetRsaPrivateKey(); }), CRYPT_E_KEY_REQUIRED);
  TqmByteArray M, E;
  EXPECT_EQ(CryptCode([&] { Empty.GetRsaPublicKeyComponents(M, E); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Empty.SetRsaPrivateKey({}); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Empty.SetPublicKeyInfo({}); }), CRYPT_E_KEY_REQUIRED);

  TqmSignatureRsaSha256 Signer;
  Signer.Init();
  EXPECT_EQ(CryptCode([&] { Signer.SetPrivateKey(Empty); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Signer.SetPublicKey(Empty); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Signer.Sign(); }), CRYPT_E_KEY_REQUIRED);
  EXPECT_EQ(CryptCode([&] { Signer.CheckSignature(TqmByteArray(128)); }), CRYPT_E_KEY_REQUIRED);
  try {
    Signer.Sign();
  } catch (const EqmCryptError& Err) {
    EXPECT_EQ(Err.Message(), "A key is required to complete the operation");
  }

  // Garbage, a cut key, trailing bytes after a public key.
  TqmOpenSslRsaKey Key;
  Key.LoadPrivateKeyFromFile(KeyDir + "1024_testkey.key");
  TqmByteArray Info = Key.GetPublicKeyInfo();
  EXPECT_EQ(CryptCode([&] { Empty.SetPublicKeyInfo(Bytes("not a key")); }), CRYPT_E_BAD_KEY);
  EXPECT_EQ(CryptCode([&] { Empty.SetPublicKeyInfo(TqmByteArray(Info.begin(), Info.end() - 5)); }),
            CRYPT_E_BAD_KEY);
  Info.push_back(0);
  EXPECT_EQ(CryptCode([&] { Empty.SetPublicKeyInfo(Info); }), CRYPT_E_BAD_KEY);
  EXPECT_EQ(CryptCode([&] { Empty.LoadPrivateKeyFromText("-----BEGIN PRIVATE KEY-----\nAAAA\n"); }),
            CRYPT_E_BAD_KEY);
  // A public key file is not a private key.
  EXPECT_EQ(CryptCode([&] { Empty.LoadPrivateKey(Key.GetPublicKeyInfo()); }), CRYPT_E_BAD_KEY);
  EXPECT_FALSE(Empty.HasKey());
}

TEST(RsaKeyTest, RegistryCreatesTheRsaClasses) {
  TqmDkimConfig Config;
  EXPECT_NE(dynamic_cast<TqmSignatureRsaSha256*>(Config.CreateInstance("RSA-SHA256").get()), nullptr);
  EXPECT_NE(dynamic_cast<TqmSignatureRsaSha1*>(Config.CreateInstance("rsa-sha1").get()), nullptr);
  EXPECT_NE(Config.CreateInstanceAs<TqmRsaKey>("rsa"), nullptr);
  EXPECT_THROW(Config.CreateInstanceAs<TqmRsaKey>("rsa-sha256"), EInvalidCast);
  EXPECT_EQ(Config.CreateInstance("rsa-md5"), nullptr);
}
