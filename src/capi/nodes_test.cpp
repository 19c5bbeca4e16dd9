/*
 * Runs the node exports through the C interface on a connected handle, conn_, which the fixture
 * base provides. Most checks write to a node with one export and read it back with another, so a
 * write and its matching read are tested together. Asynchronous writes are followed by qzAPISync
 * before the read, and transactional ones are wrapped in a begin and an end call. The later tests
 * turn to the edges: exact buffer sizes, text limits, malformed text, null pointers and failed
 * reads that must leave the caller's values alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/testsupport/capi_fixture.h"
#include "foundation/testsupport/log_messages.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

constexpr const char* kFreq = "/dev1234/oscs/0/freq";
// Used as an integer node: the mode test writes 1005 to 1008 here and expects each number back
// unchanged.
constexpr const char* kAc = "/dev1234/sigins/0/ac";
constexpr const char* kGain = "/dev1234/sigouts/0/complexgain";
// Takes both text and raw bytes, so a value written by one kind of call can be checked through the
// other.
constexpr const char* kName = "/dev1234/system/name";
constexpr const char* kWave = "/dev1234/awgs/0/waveform/waves/0";

// The helpers use EXPECT and not ASSERT because they return a value, which ASSERT does not allow.
// A failed read is therefore recorded with the connection's last error, and the test goes on.
class CapiNodesTest : public CapiConnectedTest {
 protected:
  double getDouble(const char* path) {
    // Starts at a number that no test here writes, so a place left unwritten cannot pass for a
    // good answer.
    double value = -1;
    EXPECT_EQ(qzAPIGetValueD(conn_, path, &value), QZ_SUCCESS) << lastError(conn_);
    return value;
  }
  long long getInt(const char* path) {
    long long value = -1;
    EXPECT_EQ(qzAPIGetValueI(conn_, path, &value), QZ_SUCCESS) << lastError(conn_);
    return value;
  }
  std::string getString(const char* path) {
    // Larger than the longest text the tests expect, 65,536 characters and a terminator, so this
    // read does not run into QZ_ERROR_LENGTH itself.
    std::vector<char> buffer(70000);
    unsigned int length = 0;
    EXPECT_EQ(qzAPIGetValueString(conn_, path, buffer.data(), &length, static_cast<unsigned int>(buffer.size())),
              QZ_SUCCESS)
        << lastError(conn_);
    // The reported length includes the terminator. strlen stops at the first zero byte, so this
    // helper suits only values without one inside.
    EXPECT_EQ(length, std::strlen(buffer.data()) + 1);
    return buffer.data();
  }
};

// Each write mode of each number kind, read back through the plain reads.
TEST_F(CapiNodesTest, NumbersInEveryMode) {
  // One write mode. All take a double so that a single loop can drive them; the integer cases cast
  // it, which loses nothing for the whole numbers used.
  struct Case {
    // More than a label: the loop looks for "Transactional" in it to decide whether to open a
    // transaction.
    const char* name;
    std::function<QZResult_enum(QZConnectionProxy*, double)> write;
    // Chooses the node and the read for the check: kAc through getInt, or kFreq through getDouble.
    bool isInteger;
  };
  const std::vector<Case> cases = {
      {"SetValueD", [](QZConnectionProxy* c, double v) { return qzAPISetValueD(c, kFreq, v); }, false},
      {"SyncSetValueD",
       [](QZConnectionProxy* c, double v) {
         // The export reads the request from this variable and writes the answer back to it, so it
         // must hold v before the call. The node is expected to take v without adjusting it.
         double acknowledged = v;
         const QZResult_enum result = qzAPISyncSetValueD(c, kFreq, &acknowledged);
         EXPECT_EQ(acknowledged, v);
         return result;
       },
       false},
      {"AsyncSetDoubleData", [](QZConnectionProxy* c, double v) { return qzAPIAsyncSetDoubleData(c, kFreq, v); },
       false},
      {"TransactionalSetDouble",
       [](QZConnectionProxy* c, double v) { return qzAPITransactionalSetDouble(c, kFreq, v); }, false},
      {"SetValueI", [](QZConnectionProxy* c, double v) { return qzAPISetValueI(c, kAc, static_cast<long long>(v)); },
       true},
      {"SyncSetValueI",
       [](QZConnectionProxy* c, double v) {
         // Request and answer share this variable too, as in the double case.
         long long acknowledged = static_cast<long long>(v);
         const QZResult_enum result = qzAPISyncSetValueI(c, kAc, &acknowledged);
         EXPECT_EQ(acknowledged, static_cast<long long>(v));
         return result;
       },
       true},
      {"AsyncSetIntegerData",
       [](QZConnectionProxy* c, double v) { return qzAPIAsyncSetIntegerData(c, kAc, static_cast<long long>(v)); },
       true},
      {"TransactionalSetInt",
       [](QZConnectionProxy* c, double v) { return qzAPITransactionalSetInt(c, kAc, static_cast<long long>(v)); },
       true},
  };
  double value = 1000;
  for (const Case& c : cases) {
    // Each case gets a new number, 1001 for the first and 1008 for the last. A write that did
    // nothing would leave the number of the case before it and fail the check.
    value += 1;
    const bool transactional = std::strstr(c.name, "Transactional") != nullptr;
    if (transactional) {
      ASSERT_EQ(qzAPIBeginTransaction(conn_), QZ_SUCCESS);
    }
    EXPECT_EQ(c.write(conn_, value), QZ_SUCCESS) << c.name << ": " << lastError(conn_);
    if (transactional) {
      ASSERT_EQ(qzAPIEndTransaction(conn_), QZ_SUCCESS);
    }
    // Needed for the asynchronous cases, whose writes have to be done before the read below; the
    // other modes simply go through it as well.
    ASSERT_EQ(qzAPISync(conn_), QZ_SUCCESS);
    if (c.isInteger) {
      EXPECT_EQ(getInt(kAc), static_cast<long long>(value)) << c.name;
    } else {
      // An exact comparison is fine here, as whole numbers of this size have an exact double form.
      EXPECT_EQ(getDouble(kFreq), value) << c.name;
    }
  }

  double real = 0;
  double imag = 0;
  // Both parts are exact in binary and differ in size and sign, so swapped or mixed-up parts would
  // show.
  ASSERT_EQ(qzAPISetComplexData(conn_, kGain, 0.5, -0.25), QZ_SUCCESS);
  ASSERT_EQ(qzAPIGetComplexData(conn_, kGain, &real, &imag), QZ_SUCCESS);
  EXPECT_EQ(real, 0.5);
  EXPECT_EQ(imag, -0.25);
  ASSERT_EQ(qzAPIBeginTransaction(conn_), QZ_SUCCESS);
  // Both parts differ from the pair written before, so the read after the end call cannot succeed
  // on the old value.
  ASSERT_EQ(qzAPITransactionalSetComplex(conn_, kGain, 2.0, 3.0), QZ_SUCCESS);
  ASSERT_EQ(qzAPIEndTransaction(conn_), QZ_SUCCESS);
  ASSERT_EQ(qzAPIGetComplexData(conn_, kGain, &real, &imag), QZ_SUCCESS);
  EXPECT_EQ(real, 2.0);
  EXPECT_EQ(imag, 3.0);
}

// Watches one node from a second connection while the first has a transaction open: the observer
// must read 0 before the end call and 1 after it.
TEST_F(CapiNodesTest, TransactionalSetsWaitForTheEnd) {
  QZConnectionProxy* observer = nullptr;
  ASSERT_EQ(qzAPIInit(&observer), QZ_SUCCESS);
  connect(observer);
  long long seen = -1;
  // Sets a known starting value outside the transaction, so that the 0 seen later means the write
  // of 1 is still held back.
  ASSERT_EQ(qzAPISetValueI(conn_, kAc, 0), QZ_SUCCESS);
  ASSERT_EQ(qzAPIBeginTransaction(conn_), QZ_SUCCESS);
  ASSERT_EQ(qzAPITransactionalSetInt(conn_, kAc, 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIGetValueI(observer, kAc, &seen), QZ_SUCCESS);
  EXPECT_EQ(seen, 0);
  ASSERT_EQ(qzAPIEndTransaction(conn_), QZ_SUCCESS);
  ASSERT_EQ(qzAPIGetValueI(observer, kAc, &seen), QZ_SUCCESS);
  EXPECT_EQ(seen, 1);
  // The observer was made by this test and not by the fixture, so the test destroys it as well.
  EXPECT_EQ(qzAPIDestroy(observer), QZ_SUCCESS);
}

// Results copied into the caller's buffers: too small a buffer is left alone and
// the needed length reported (the listings report none).
TEST_F(CapiNodesTest, BufferResults) {
  ASSERT_EQ(qzAPISetValueString(conn_, kName, "hello"), QZ_SUCCESS);
  char text[16];
  unsigned int length = 0;
  // Fills the buffer with a marker, so that both an untouched buffer and bytes past the end of the
  // result can be recognised.
  std::memset(text, 'x', sizeof text);
  // "hello" has five letters and needs a sixth place for the terminator, so 5 is the largest size
  // that must still fail.
  EXPECT_EQ(qzAPIGetValueString(conn_, kName, text, &length, 5), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(qzAPIGetValueString(conn_, kName, text, &length, 6), QZ_SUCCESS);
  // Compares seven characters: the five letters, the terminator and the marker behind it, which
  // proves that nothing was written past the six places allowed.
  EXPECT_EQ(std::string(text, 7), std::string("hello\0x", 7));

  wchar_t wide[8];
  wide[0] = L'x';
  // The same limits as for narrow text, counted in wchar_t: were the size taken in bytes, the call
  // with 6 below could not succeed.
  EXPECT_EQ(qzAPIGetValueStringUnicode(conn_, kName, wide, &length, 5), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(wide[0], L'x');
  EXPECT_EQ(qzAPIGetValueStringUnicode(conn_, kName, wide, &length, 6), QZ_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"hello");

  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char back[8] = {};
  ASSERT_EQ(qzAPISetValueB(conn_, kName, bytes, 8), QZ_SUCCESS);
  // Bytes carry no terminator, so the limit lies at exactly 8: 7 fails and 8 fits.
  EXPECT_EQ(qzAPIGetValueB(conn_, kName, back, &length, 7), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 8u);
  // The first byte at the node is 1, so a 0 here shows that not even part of the value was copied.
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(qzAPIGetValueB(conn_, kName, back, &length, 8), QZ_SUCCESS);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::memcmp(back, bytes, 8), 0);

  // The synchronous byte write sets the value even when it cannot hand it back.
  unsigned char newer[8] = {9, 9, 9};
  // On entry this is the number of bytes to write, so only the three nines of the eight-byte array
  // are sent.
  length = 3;
  EXPECT_EQ(qzAPISyncSetValueB(conn_, kName, newer, &length, 2), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 3u);
  // Byte value 9 is the tab character, so three nines read back as three tabs.
  EXPECT_EQ(getString(kName), "\t\t\t");
  // Now fewer bytes are sent than the buffer can hold: 2 written, room for 8, and 2 reported back.
  length = 2;
  EXPECT_EQ(qzAPISyncSetValueB(conn_, kName, newer, &length, 8), QZ_SUCCESS);
  EXPECT_EQ(length, 2u);

  std::vector<char> listing(4096);
  ASSERT_EQ(qzAPIListNodes(conn_, "/dev1234/demods/0", listing.data(), 4096, QZ_LIST_NODES_RECURSIVE |
                                                                                QZ_LIST_NODES_ABSOLUTE),
            QZ_SUCCESS);
  const std::string joined = listing.data();
  EXPECT_NE(joined.find("/dev1234/demods/0/rate\n"), std::string::npos) << joined;
  // Newlines stand between the names only, so the last name ends the text.
  EXPECT_NE(joined.back(), '\n');
  // The length without its terminator, which makes size the largest buffer that fails and size + 1
  // the smallest that works.
  const auto size = static_cast<unsigned int>(joined.size());
  std::fill(listing.begin(), listing.end(), 'x');
  EXPECT_EQ(qzAPIListNodes(conn_, "/dev1234/demods/0", listing.data(), size, 3), QZ_ERROR_LENGTH);
  EXPECT_EQ(listing[0], 'x');
  EXPECT_EQ(qzAPIListNodes(conn_, "/dev1234/demods/0", listing.data(), size + 1, 3), QZ_SUCCESS);
  EXPECT_EQ(std::string(listing.data()), joined);

  ASSERT_EQ(qzAPIListNodesJSON(conn_, "/dev1234/demods/0/rate", listing.data(), 4096, 0), QZ_SUCCESS);
  const std::string json = listing.data();
  EXPECT_EQ(json.front(), '{');
  // json.size() leaves no place for the terminator, so this is one too few, as in the plain
  // listing.
  EXPECT_EQ(qzAPIListNodesJSON(conn_, "/dev1234/demods/0/rate", listing.data(),
                               static_cast<unsigned int>(json.size()), 0),
            QZ_ERROR_LENGTH);
}

TEST_F(CapiNodesTest, TextValuesAreCutAt64KiB) {
  const std::string longText(70000, 'a');
  ASSERT_EQ(qzAPISetValueString(conn_, kName, longText.c_str()), QZ_SUCCESS) << lastError(conn_);
  // The first 65,536 of the 70,000 letters are kept, and the write itself still reports success.
  EXPECT_EQ(getString(kName), std::string(65536, 'a'));

  // 65,534 one-byte characters and one of three bytes: the split character goes.
  std::wstring wide(65534, L'w');
  // In UTF-8 this brings the text to 65,534 + 3 = 65,537 bytes, one over the limit. A cut at byte
  // 65,536 would keep two of the character's three bytes.
  wide += L'\u20ac';
  ASSERT_EQ(qzAPISetValueStringUnicode(conn_, kName, wide.c_str()), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(getString(kName), std::string(65534, 'w'));
}

TEST_F(CapiNodesTest, WideTextsBothWays) {
  struct Case {
    const char* name;
    std::function<QZResult_enum(QZConnectionProxy*, const wchar_t*)> write;
  };
  const std::vector<Case> cases = {
      {"SetValueStringUnicode", [](QZConnectionProxy* c, const wchar_t* t) { return qzAPISetValueStringUnicode(c, kName, t); }},
      {"SyncSetValueStringUnicode",
       [](QZConnectionProxy* c, const wchar_t* t) { return qzAPISyncSetValueStringUnicode(c, kName, t); }},
      {"AsyncSetStringUnicode",
       [](QZConnectionProxy* c, const wchar_t* t) { return qzAPIAsyncSetStringUnicode(c, kName, t); }},
  };
  // A lone surrogate is no character: it is skipped on the way in.
  const std::wstring written{L'G', L'r', L'\u00fc', wchar_t(0xD83D), L'\u20ac', L'!'};
  for (const Case& c : cases) {
    // Empties the node first, so that the text left by the previous case cannot satisfy this one.
    ASSERT_EQ(qzAPISetValueString(conn_, kName, ""), QZ_SUCCESS);
    EXPECT_EQ(c.write(conn_, written.c_str()), QZ_SUCCESS) << c.name << ": " << lastError(conn_);
    ASSERT_EQ(qzAPISync(conn_), QZ_SUCCESS);
    // The expected bytes are c3 bc for the u with diaeresis and e2 82 ac for the euro sign, with
    // nothing between them where the surrogate stood.
    EXPECT_EQ(getString(kName), "Gr\xc3\xbc\xe2\x82\xac!") << c.name;
  }
  wchar_t wide[16];
  unsigned int length = 0;
  EXPECT_EQ(qzAPIGetValueStringUnicode(conn_, kName, wide, &length, 16), QZ_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"Gr\u00fc\u20ac!");
  // Five characters and the terminator, although the same text takes eight bytes at the node.
  EXPECT_EQ(length, 6u);

  // Ill-formed UTF-8 from the server is skipped on the way out.
  unsigned char raw[] = {'a', 0xFF, 'b', 0xC3};
  // Written as bytes so that no text conversion touches it. 0xFF occurs nowhere in UTF-8, and 0xC3
  // opens a two-byte character whose second byte never comes.
  ASSERT_EQ(qzAPISetValueB(conn_, kName, raw, sizeof raw), QZ_SUCCESS);
  EXPECT_EQ(qzAPIGetValueStringUnicode(conn_, kName, wide, &length, 16), QZ_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"ab");
  // The length counts what is left after the skipping: two letters and the terminator, not the
  // four bytes at the node.
  EXPECT_EQ(length, 3u);
}

TEST_F(CapiNodesTest, NarrowTextAndByteModes) {
  // The synchronous write is read back at once, whereas the asynchronous ones below go through
  // qzAPISync first.
  ASSERT_EQ(qzAPISyncSetValueString(conn_, kName, "sync"), QZ_SUCCESS);
  EXPECT_EQ(getString(kName), "sync");
  ASSERT_EQ(qzAPIAsyncSetString(conn_, kName, "async"), QZ_SUCCESS);
  ASSERT_EQ(qzAPISync(conn_), QZ_SUCCESS);
  EXPECT_EQ(getString(kName), "async");
  unsigned char bytes[] = {'a', 'b'};
  ASSERT_EQ(qzAPIAsyncSetByteArray(conn_, kName, bytes, 2), QZ_SUCCESS);
  ASSERT_EQ(qzAPISync(conn_), QZ_SUCCESS);
  EXPECT_EQ(getString(kName), "ab");
  ASSERT_EQ(qzAPIBeginTransaction(conn_), QZ_SUCCESS);
  // Sends only the first of the two bytes, so the node must end as "a": the new value replaces
  // "ab" as a whole, with no old tail left.
  ASSERT_EQ(qzAPITransactionalSetBytes(conn_, kName, bytes, 1), QZ_SUCCESS);
  ASSERT_EQ(qzAPIEndTransaction(conn_), QZ_SUCCESS);
  EXPECT_EQ(getString(kName), "a");
}

TEST_F(CapiNodesTest, SampleReads) {
  QZDemodSample demod{};
  QZAuxInSample auxin{};
  QZDIOSample dio{};
  // A value other than 0, so that the export can be seen to clear the field.
  dio.reserved = 77;
  ASSERT_EQ(qzAPIGetDemodSample(conn_, "/dev1234/demods/0/sample", &demod), QZ_SUCCESS) << lastError(conn_);
  // Only known to be positive, unlike the channel and bit values below, which are compared
  // exactly.
  EXPECT_GT(demod.timestamp, 0u);
  ASSERT_EQ(qzAPIGetAuxInSample(conn_, "/dev1234/auxins/0/sample", &auxin), QZ_SUCCESS) << lastError(conn_);
  EXPECT_GT(auxin.timestamp, 0u);
  EXPECT_EQ(auxin.ch0, 0.25);
  EXPECT_EQ(auxin.ch1, -0.5);
  ASSERT_EQ(qzAPIGetDIOSample(conn_, "/dev1234/dios/0/input", &dio), QZ_SUCCESS) << lastError(conn_);
  EXPECT_GT(dio.timestamp, 0u);
  EXPECT_EQ(dio.dio, 0x5Au);
  EXPECT_EQ(dio.reserved, 0u);

  // A failed read leaves the record as it was.
  QZDIOSample untouched{1, 2, 3};
  EXPECT_NE(qzAPIGetDIOSample(conn_, "/dev1234/dios/7/input", &untouched), QZ_SUCCESS);
  EXPECT_EQ(untouched.timestamp, 1u);
  EXPECT_EQ(untouched.reserved, 3u);
}

TEST_F(CapiNodesTest, Vectors) {
  const double wave[4] = {0.0, 0.25, 0.5, 0.75};
  ASSERT_EQ(qzAPISetVector(conn_, kWave, wave, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 4), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIBeginTransaction(conn_), QZ_SUCCESS);
  // Two of the four elements, to show that the count and not the array decides how much is sent.
  // Only the result codes are checked, as nothing here reads a vector back.
  ASSERT_EQ(qzAPITransactionalSetVector(conn_, kWave, wave, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 2), QZ_SUCCESS);
  ASSERT_EQ(qzAPIEndTransaction(conn_), QZ_SUCCESS);
  // 99 is not an element type the call accepts, so it must fail although the pointer and count are
  // good.
  EXPECT_NE(qzAPISetVector(conn_, kWave, wave, 99, 4), QZ_SUCCESS);
  // Pointer, type and count are those of the good call above, which leaves the wildcard as the
  // only reason to fail; the message is checked to make sure of it.
  EXPECT_NE(qzAPISetVector(conn_, "/dev1234/awgs/0/waveform/waves/*", wave, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 4),
            QZ_SUCCESS);
  EXPECT_NE(lastError(conn_).find("Setting vector to wildcard paths is not supported."), std::string::npos)
      << lastError(conn_);
}

// A NULL required pointer is refused before anything else: not even a bad
// handle is looked at, and the handle's last error stays.
TEST_F(CapiNodesTest, NullArgumentsAreRefusedFirst) {
  double d = 0;
  long long i = 0;
  unsigned int length = 0;
  char text[8];
  wchar_t wide[8];
  unsigned char bytes[8];
  QZDemodSample demod;
  QZAuxInSample auxin;
  QZDIOSample dio;
  // A valid array, needed for the case where the path is the only null pointer.
  const double wave[1] = {0};
  using Call = std::function<QZResult_enum(QZConnectionProxy*)>;
  // Each entry leaves out one required pointer and labels it for the failure message. The other
  // arguments need not make sense, such as the path "/x", because the refusal comes before they
  // are used.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"GetValueD path", [&](QZConnectionProxy* c) { return qzAPIGetValueD(c, nullptr, &d); }},
      {"GetValueD value", [&](QZConnectionProxy* c) { return qzAPIGetValueD(c, kFreq, nullptr); }},
      {"GetValueI value", [&](QZConnectionProxy* c) { return qzAPIGetValueI(c, kAc, nullptr); }},
      {"GetComplexData imag", [&](QZConnectionProxy* c) { return qzAPIGetComplexData(c, kGain, &d, nullptr); }},
      {"GetValueB length", [&](QZConnectionProxy* c) { return qzAPIGetValueB(c, kName, bytes, nullptr, 8); }},
      {"GetValueString buffer", [&](QZConnectionProxy* c) { return qzAPIGetValueString(c, kName, nullptr, &length, 8); }},
      {"GetValueStringUnicode length",
       [&](QZConnectionProxy* c) { return qzAPIGetValueStringUnicode(c, kName, wide, nullptr, 8); }},
      {"GetDemodSample", [&](QZConnectionProxy* c) { return qzAPIGetDemodSample(c, "/x", nullptr); }},
      {"GetAuxInSample", [&](QZConnectionProxy* c) { return qzAPIGetAuxInSample(c, nullptr, &auxin); }},
      {"GetDIOSample", [&](QZConnectionProxy* c) { return qzAPIGetDIOSample(c, nullptr, &dio); }},
      {"GetValueAsPollData", [&](QZConnectionProxy* c) { return qzAPIGetValueAsPollData(c, nullptr); }},
      {"AsyncGetValueAsPollData", [&](QZConnectionProxy* c) { return qzAPIAsyncGetValueAsPollData(c, nullptr, 1); }},
      {"SetValueD", [&](QZConnectionProxy* c) { return qzAPISetValueD(c, nullptr, 1); }},
      {"SyncSetValueD", [&](QZConnectionProxy* c) { return qzAPISyncSetValueD(c, kFreq, nullptr); }},
      {"SyncSetValueI", [&](QZConnectionProxy* c) { return qzAPISyncSetValueI(c, kAc, nullptr); }},
      {"SetValueB bytes", [&](QZConnectionProxy* c) { return qzAPISetValueB(c, kName, nullptr, 0); }},
      {"SyncSetValueB length", [&](QZConnectionProxy* c) { return qzAPISyncSetValueB(c, kName, bytes, nullptr, 8); }},
      {"TransactionalSetBytes", [&](QZConnectionProxy* c) { return qzAPITransactionalSetBytes(c, kName, nullptr, 0); }},
      {"SetValueString", [&](QZConnectionProxy* c) { return qzAPISetValueString(c, kName, nullptr); }},
      {"AsyncSetStringUnicode", [&](QZConnectionProxy* c) { return qzAPIAsyncSetStringUnicode(c, kName, nullptr); }},
      {"SetVector", [&](QZConnectionProxy* c) { return qzAPISetVector(c, kWave, nullptr, 5, 0); }},
      {"TransactionalSetVector",
       [&](QZConnectionProxy* c) { return qzAPITransactionalSetVector(c, kWave, nullptr, 5, 0); }},
      {"SetVector path", [&](QZConnectionProxy* c) { return qzAPISetVector(c, nullptr, wave, 5, 1); }},
      {"ListNodes", [&](QZConnectionProxy* c) { return qzAPIListNodes(c, "/", nullptr, 8, 0); }},
      {"ListNodesJSON", [&](QZConnectionProxy* c) { return qzAPIListNodesJSON(c, nullptr, text, 8, 0); }},
  };
  (void)i;
  (void)demod;
  // Provokes a real failure first, so that the connection has an error message that the refused
  // calls could disturb.
  ASSERT_NE(qzAPIGetValueD(conn_, "/dev1234/missing", &d), QZ_SUCCESS);
  const std::string previous = lastError(conn_);
  // With an empty message, the comparison in the loop could not tell a kept error from a cleared
  // one.
  ASSERT_NE(previous, "");
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(conn_), QZ_ERROR_INVALID_ARGUMENT) << name;
    // A null handle must give the same code as a good one, which shows that the arguments are
    // checked before the handle.
    EXPECT_EQ(call(nullptr), QZ_ERROR_INVALID_ARGUMENT) << name;
    EXPECT_EQ(lastError(conn_), previous) << name;
  }
}

TEST_F(CapiNodesTest, FailuresKeepTheirCodeAndMessage) {
  vorlix::testing::LogMessages log;
  // A marker: both failing reads below must leave it at 7.
  double value = 7;
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/bad path!", &value), QZ_ERROR_GENERAL);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(lastError(conn_).rfind("Path format invalid: ", 0), 0u) << lastError(conn_);
  EXPECT_EQ(value, 7);
  // An illegal path is no client failure: it is logged.
  EXPECT_EQ(log.startingWith("[error] Caught QZException:\n").size(), 1u);

  log.take();
  const QZResult_enum missing = qzAPIGetValueD(conn_, "/dev1234/nothing/here", &value);
  // Only failure is required here, not a particular code, in contrast to the malformed path above.
  EXPECT_NE(missing, QZ_SUCCESS);
  EXPECT_NE(lastError(conn_), "");
  EXPECT_EQ(value, 7);

  EXPECT_EQ(qzAPISetValueD(conn_, kFreq, 5.0), QZ_SUCCESS);
  // A successful call empties the last error, so a message does not outlive the next good call.
  EXPECT_EQ(lastError(conn_), "");
}

}  // namespace
