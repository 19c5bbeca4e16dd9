/*
 * Checks that the generated Cap'n Proto types carry the identifiers, ordinals and data layout
 * expected on the wire, and that doVisit picks the handler of the member present. The first two
 * tests read schema metadata, apart from one default field value. The last two share flatValue,
 * which serialises a Value into words that a test can inspect or overwrite before reading them
 * back.
 */
#include "connection/schema/session_protocol.h"

#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>

#include <cstring>
#include <string>

#include "foundation/qz_exception.h"
#include "vorlix/orchestrator/orchestrator.capnp.h"

namespace {

// fileId is compared with the scope id, since the scope of an interface declared at the top of a
// schema file is that file.
struct InterfaceCase {
  capnp::InterfaceSchema schema;
  uint64_t id;
  uint64_t fileId;
  const char* displayName;
};

TEST(SessionProtocolSchema, InterfacesCarryTheWireIds) {
  const InterfaceCase cases[] = {
      {capnp::Schema::from<vorlix_capnp::Session>(), 0xfbc8ef432539dab7ull, 0xb6c21289d5437347ull,
       "vorlix/session/session_protocol.capnp:Session"},
      {capnp::Schema::from<vorlix_capnp::StreamingHandle>(), 0xc9fb6bc5297903c4ull,
       0xb6c21289d5437347ull, "vorlix/session/session_protocol.capnp:StreamingHandle"},
      {capnp::Schema::from<vorlix_capnp::Orchestrator>(), 0xf95cd0da89e9f3d9ull,
       0x9c2e0a9bb9b48f32ull, "vorlix/orchestrator/orchestrator.capnp:Orchestrator"},
  };
  for (const auto& c : cases) {
    auto proto = c.schema.getProto();
    EXPECT_EQ(proto.getId(), c.id) << c.displayName;
    EXPECT_EQ(proto.getScopeId(), c.fileId) << c.displayName;
    EXPECT_EQ(std::string(proto.getDisplayName().cStr()), c.displayName);
  }
  // Result is generic, yet its branded instance reports the scope and display name of the plain
  // declaration, without the type arguments.
  auto result = capnp::Schema::from<vorlix_capnp::Result<vorlix_capnp::Void, vorlix_capnp::Error>>();
  EXPECT_EQ(result.getProto().getScopeId(), 0xf7e8e31fdca4abd5ull);
  EXPECT_EQ(std::string(result.getProto().getDisplayName().cStr()),
            "vorlix/common/result.capnp:Result");
}

TEST(SessionProtocolSchema, MethodOrdinalsFollowTheWireNotTheDeclarationOrder) {
  auto session = capnp::Schema::from<vorlix_capnp::Session>();
  EXPECT_EQ(session.getMethodByName("getValue").getOrdinal(), 0u);
  EXPECT_EQ(session.getMethodByName("setValue").getOrdinal(), 1u);
  EXPECT_EQ(session.getMethodByName("listNodes").getOrdinal(), 2u);
  EXPECT_EQ(session.getMethodByName("obsoleteSetVectorFull").getOrdinal(), 3u);
  EXPECT_EQ(session.getMethodByName("subscribe").getOrdinal(), 4u);
  auto orchestrator = capnp::Schema::from<vorlix_capnp::Orchestrator>();
  EXPECT_EQ(orchestrator.getMethodByName("getKernelInfo").getOrdinal(), 0u);
  EXPECT_EQ(orchestrator.getMethodByName("getSelfKernelInfo").getOrdinal(), 1u);

  // Nothing is set on these parameters, so the reader yields the field's schema default, which
  // must be NORMAL.
  capnp::MallocMessageBuilder message;
  auto params = message.initRoot<vorlix_capnp::Session::SetValueParams>();
  EXPECT_EQ(params.asReader().getMode(), vorlix_capnp::Mode::NORMAL);
}

// The flat form of a message whose root is a Value: segment table, root pointer,
// then the value's two data words.
kj::Array<capnp::word> flatValue(double number) {
  capnp::MallocMessageBuilder message;
  message.initRoot<vorlix_capnp::Value>().setDouble(number);
  return capnp::messageToFlatArray(message);
}

TEST(SessionProtocolSchema, NumbersTravelInTheSecondDataWord) {
  auto words = flatValue(2.5);
  // With one segment the table takes a single word and the root pointer the next, so the value's
  // data starts at index 2 and the copies below need four words.
  ASSERT_GE(words.size(), 4u);
  uint64_t first = 0;
  double second = 0;
  std::memcpy(&first, &words[2], 8);
  std::memcpy(&second, &words[3], 8);
  EXPECT_EQ(first, 1u);  // only the discriminant of `double`
  EXPECT_EQ(second, 2.5);
}

TEST(SessionProtocolSchema, VisitingDispatchesByMemberAndRefusesUnknownOnes) {
  auto words = flatValue(4.0);
  {
    capnp::FlatArrayMessageReader reader(words);
    auto kind = vorlix_capnp::detail::doVisit(
        reader.getRoot<vorlix_capnp::Value>(), [](capnp::Text::Reader) { return 0; },
        [](double v) { return v == 4.0 ? 1 : -1; }, [](int64_t) { return 2; },
        [](vorlix_capnp::VectorData::Reader) { return 3; });
    EXPECT_EQ(kind, 1);
  }
  // The discriminant sits in the low 16 bits of the first data word, so a 7 there selects no
  // member: doVisit handles 0 to 3 and reaches its default branch.
  uint64_t bogus = 7;
  std::memcpy(static_cast<void*>(words.begin() + 2), &bogus, 8);
  // The reader works on the array without copying it, so it sees the overwritten word.
  capnp::FlatArrayMessageReader reader(words);
  try {
    vorlix_capnp::detail::doVisit(
        reader.getRoot<vorlix_capnp::Value>(), [](capnp::Text::Reader) {}, [](double) {},
        [](int64_t) {}, [](vorlix_capnp::VectorData::Reader) {});
    FAIL() << "no exception";
  } catch (const vorlix::QZException& e) {
    EXPECT_STREQ(e.what(), "Value::Reader contains an unknown union alternative");
  }

  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<vorlix_capnp::Result<vorlix_capnp::Void, vorlix_capnp::Error>>();
  result.initErr().setCode(0x4003);
  // doVisit deduces one return type from its branches, so the ok handler returns 0u, not 0, to
  // match the unsigned error code.
  auto code = vorlix_capnp::detail::doVisit(
      result.asReader(), [](vorlix_capnp::Void::Reader) { return 0u; },
      [](vorlix_capnp::Error::Reader e) { return e.getCode(); });
  EXPECT_EQ(code, 0x4003u);
}

}  // namespace
