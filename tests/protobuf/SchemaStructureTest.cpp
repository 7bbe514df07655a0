/*
 * Pins the shape of the generated orv protobuf schema through its descriptors. Each file case gets
 * its FileDescriptor from one message the client uses, then compares the package, syntax, message
 * and enum counts and import list with fixed figures. Helpers walk every top-level message and its
 * nested messages, so the checks reach nested types. Further tests check that message names are
 * unique across files and that request and response messages carry their header as required field
 * 1. They also fix the number, type and label of the fields the client exchanges and the enum
 * values it acts on.
 */
#include "auth.pb.h"
#include "channel_.pb.h"
#include "channel_opt_.pb.h"
#include "circle_.pb.h"
#include "game_.pb.h"
#include "orv_base.pb.h"
#include "push_.pb.h"
#include "redpacket_.pb.h"
#include "sync.pb.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// These are totals over a file's message tree: one per message at any nesting depth, and every
// enum declared inside a message.
struct Counts
{
    int messages = 0;
    int nestedEnums = 0;
};

// This is a depth-first walk that counts a message before its nested messages and appends each to
// all in that order. Enums declared at file level are not counted here.
void countTree(const Descriptor* d, Counts& c, std::vector<const Descriptor*>& all)
{
    ++c.messages;
    c.nestedEnums += d->enum_type_count();
    all.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        countTree(d->nested_type(i), c, all);
}

// This collects every message in a file, nested ones included. counts is only filled when a
// pointer is passed, so callers that just need the list can omit it.
std::vector<const Descriptor*> messagesOf(const FileDescriptor* file, Counts* counts = nullptr)
{
    Counts c;
    std::vector<const Descriptor*> all;
    for (int i = 0; i < file->message_type_count(); ++i)
        countTree(file->message_type(i), c, all);
    if (counts)
        *counts = c;
    return all;
}

// One anchor message per file keeps every file's generated code linked in.
struct FileCase
{
    // The proto file name, which must equal the descriptor's name.
    const char* name;
    // This returns the file descriptor through a message of that file. As a function it can be
    // called after static setup, from inside each test.
    const FileDescriptor* (*file)();
    // The expected number of messages in the file, nested ones included.
    int messages;
    // The expected number of enums declared at file level.
    int topEnums;
    // The expected number of enums declared inside messages, at any depth.
    int nestedEnums;
    // The expected direct imports, in declaration order.
    std::vector<std::string> imports;
};

// The table is built once on first call and shared by the parameterised suite and allMessages().
// Its message counts sum to 586, which HoldsAllMessagesOnceByName checks.
const std::vector<FileCase>& fileCases()
{
    static const std::vector<FileCase> cases = {
        {"orv_base.proto", [] { return orv::BaseReq::descriptor()->file(); }, 65, 8, 16, {}},
        {"auth.proto", [] { return orv::AuthReq::descriptor()->file(); }, 52, 2, 10, {"orv_base.proto"}},
        {"channel_.proto",
         [] { return orv::ChannelMsg::descriptor()->file(); },
         198,
         19,
         3,
         {"orv_base.proto"}},
        {"channel_opt_.proto",
         [] { return orv::ChannelMicOpt::descriptor()->file(); },
         15,
         1,
         0,
         {"orv_base.proto"}},
        {"circle_.proto", [] { return orv::GameCircle::descriptor()->file(); }, 53, 0, 3, {"orv_base.proto"}},
        {"game_.proto",
         [] { return orv::TopGame::descriptor()->file(); },
         78,
         1,
         2,
         {"orv_base.proto", "circle_.proto"}},
        {"push_.proto", [] { return orv::PushMessage::descriptor()->file(); }, 16, 0, 5, {"orv_base.proto"}},
        {"redpacket_.proto",
         [] { return orv::RandomRedPacketReq::descriptor()->file(); },
         8,
         1,
         1,
         {"orv_base.proto"}},
        {"sync.proto",
         [] { return orv::CheckSyncKeyReq::descriptor()->file(); },
         101,
         0,
         23,
         {"orv_base.proto", "game_.proto", "redpacket_.proto"}},
    };
    return cases;
}

// googletest uses this to print a failing case by its file name instead of raw bytes.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class SchemaFile : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(SchemaFile, HoldsItsMessagesEnumsAndImports)
{
    const FileCase& c = GetParam();
    // The descriptor must also be the one the generated pool finds by that name, so the file is
    // registered under its own name.
    const FileDescriptor* file = c.file();
    ASSERT_EQ(file->name(), c.name);
    EXPECT_EQ(file->package(), "orv");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.name), file);

    Counts counts;
    // Only the counts are wanted here, so the returned list is discarded.
    messagesOf(file, &counts);
    EXPECT_EQ(counts.messages, c.messages);
    EXPECT_EQ(file->enum_type_count(), c.topEnums);
    EXPECT_EQ(counts.nestedEnums, c.nestedEnums);

    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
        imports.push_back(file->dependency(i)->name());
    // This compares order as well as content, so a reordered import list fails too.
    EXPECT_EQ(imports, c.imports);
}

// Each test is named after the part of the file name before the first dot plus "_file". For
// example, "channel_opt_.proto" gives "channel_opt__file".
INSTANTIATE_TEST_SUITE_P(Schema, SchemaFile, ::testing::ValuesIn(fileCases()), [](const auto& info) {
    std::string name = info.param.name;
    return name.substr(0, name.find('.')) + "_file";
});

// This concatenates the message trees of all nine files in table order.
std::vector<const Descriptor*> allMessages()
{
    std::vector<const Descriptor*> all;
    for (const FileCase& c : fileCases()) {
        const auto msgs = messagesOf(c.file());
        all.insert(all.end(), msgs.begin(), msgs.end());
    }
    return all;
}

// The size check comes first, so compare is never called with a start position before the
// beginning of s.
bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(Schema, HoldsAllMessagesOnceByName)
{
    const auto all = allMessages();
    // 586 is the sum of the per-file message counts in fileCases().
    EXPECT_EQ(all.size(), 586u);
    std::set<std::string> names;
    for (const Descriptor* d : all)
        names.insert(d->full_name());
    // A set no smaller than the list means no two messages, nested or not, share a full name.
    EXPECT_EQ(names.size(), all.size());
    // This nested message has a containing type, so nested messages are indeed included in the
    // walk.
    EXPECT_NE(orv::ConfigSpecialUserListSync_SpecialUser::descriptor()->containing_type(), nullptr);
}

// Every request opens with base_req and every response with base_resp; the headers occur nowhere else.
TEST(Schema, RequestsAndResponsesCarryTheirHeaderAsFieldOne)
{
    // The two header messages themselves are exempt. So are two red-packet messages whose names
    // end in Req/Resp, and those must have no fields at all.
    const std::set<std::string> headerless = {"orv.BaseReq", "orv.BaseResp", "orv.RandomRedPacketReq",
                                              "orv.RandomRedPacketResp"};
    int requests = 0;
    int responses = 0;
    for (const Descriptor* d : allMessages()) {
        SCOPED_TRACE(d->full_name());
        const bool isReq = endsWith(d->name(), "Req");
        // This message counts as a response although its name does not end in "Resp".
        const bool isOnlyHeader = d == orv::RespWithBaseRespOnly::descriptor();
        const bool isResp = endsWith(d->name(), "Resp") || isOnlyHeader;
        if (headerless.count(d->full_name())) {
            if (d->name().rfind("Random", 0) == 0) {
                EXPECT_EQ(d->field_count(), 0);
            }
            continue;
        }
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            // No field in any checked message may declare a default value, whether or not it is a
            // request or response.
            EXPECT_FALSE(f->has_default_value()) << f->name();
            const bool isHeaderType = f->message_type() == orv::BaseReq::descriptor() ||
                                      f->message_type() == orv::BaseResp::descriptor();
            // A header-typed field must appear exactly where a request or response has field 1,
            // and nowhere else, not even in other messages.
            EXPECT_EQ(isHeaderType, (isReq || isResp) && f->number() == 1) << f->name();
        }
        // Other messages only needed the per-field checks above.
        if (!isReq && !isResp)
            continue;
        // Field 1 of a request must be the required BaseReq named base_req, and of a response the
        // required BaseResp named base_resp.
        const FieldDescriptor* header = d->FindFieldByNumber(1);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->name(), isReq ? "base_req" : "base_resp");
        EXPECT_EQ(header->label(), FieldDescriptor::LABEL_REQUIRED);
        EXPECT_EQ(header->message_type(), isReq ? orv::BaseReq::descriptor() : orv::BaseResp::descriptor());
        // The header-only response is checked but left out of the counts, so each tally covers
        // only messages whose names end in Req or Resp.
        if (!isOnlyHeader)
            ++(isReq ? requests : responses);
    }
    // There are 168 of each, and RespWithBaseRespOnly holds nothing but its header.
    EXPECT_EQ(requests, 168);
    EXPECT_EQ(responses, 168);
    EXPECT_EQ(orv::RespWithBaseRespOnly::descriptor()->field_count(), 1);
}

// The fields the client writes or reads: a wrong number or type would silently garble the wire.
struct FieldCase
{
    // This is a function rather than a descriptor pointer, so the value list can be built before
    // the generated descriptors are ready.
    const Descriptor* (*message)();
    const char* field;
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
};

// A case prints as Message.field in googletest output.
void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.message()->name() << "." << c.field;
}

class ExchangedField : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(ExchangedField, HasItsNumberTypeAndLabel)
{
    const FieldCase& c = GetParam();
    // The field is looked up by name, so a rename fails the ASSERT before number, type or label
    // are compared.
    const FieldDescriptor* f = c.message()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message()->name() << "." << c.field;
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->label(), c.label);
}

// These are short aliases for labels and types, to keep each row of the field table on one line.
constexpr auto kReq = FieldDescriptor::LABEL_REQUIRED;
constexpr auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;
constexpr auto kU32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kStr = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kMsg = FieldDescriptor::TYPE_MESSAGE;

// Instantiating this template for a message gives a plain function pointer that fits
// FieldCase::message.
template <typename T> const Descriptor* desc()
{
    return T::descriptor();
}

// Each test is named Message_field, for example AuthReq_pwd, from the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Schema, ExchangedField,
    ::testing::Values(FieldCase{desc<orv::BaseReq>, "app_id", 1, kU32, kOpt},
                      FieldCase{desc<orv::BaseResp>, "ret", 1, FieldDescriptor::TYPE_INT32, kReq},
                      FieldCase{desc<orv::BaseResp>, "err_msg", 2, kStr, kReq},
                      FieldCase{desc<orv::AuthReq>, "user_phone", 2, kStr, kReq},
                      FieldCase{desc<orv::AuthReq>, "pwd", 3, kStr, kReq},
                      FieldCase{desc<orv::AuthReq>, "login_type", 4, kU32, kReq},
                      FieldCase{desc<orv::AuthReq>, "login_account_type", 5, kU32, kOpt},
                      FieldCase{desc<orv::AuthResp>, "auth_info", 2, kMsg, kReq},
                      FieldCase{desc<orv::AuthInfo>, "uid", 2, kU32, kReq},
                      FieldCase{desc<orv::AuthInfo>, "nick_name", 3, kStr, kReq},
                      FieldCase{desc<orv::AuthInfo>, "session_key", 7, kStr, kReq},
                      FieldCase{desc<orv::AuthInfo>, "user_account", 12, kStr, kReq},
                      FieldCase{desc<orv::AuthInfo>, "alias", 19, kStr, kReq},
                      FieldCase{desc<orv::CheckSyncKeyResp>, "album_token", 4, kStr, kReq},
                      FieldCase{desc<orv::CheckSyncKeyResp>, "crash_log_token", 17, kStr, kOpt},
                      FieldCase{desc<orv::ChannelPcHelperEnterResp>, "channel_id", 2, kU32, kReq},
                      FieldCase{desc<orv::ChannelPcHelperMicCheckReq>, "channel_id", 2, kU32, kReq},
                      FieldCase{desc<orv::ChannelPcHelperMicCheckResp>, "mic_info", 2, kMsg, kOpt},
                      FieldCase{desc<orv::ChannelPcHelperMicCheckResp>, "mic_mode", 3, kU32, kOpt},
                      FieldCase{desc<orv::MicrSpace>, "mic_state", 2, kU32, kOpt},
                      FieldCase{desc<orv::ChannelMsg>, "from_uid", 2, kU32, kReq},
                      FieldCase{desc<orv::ChannelMsg>, "to_channel_id", 6, kU32, kReq},
                      FieldCase{desc<orv::ChannelMsg>, "type", 7, kU32, kReq},
                      FieldCase{desc<orv::ChannelMsg>, "target_uid", 10, kU32, kOpt},
                      FieldCase{desc<orv::ChannelMsg>, "pb_opt_content", 15, kBytes, kOpt},
                      FieldCase{desc<orv::ChannelMicOpt>, "all_mic_list", 1, kMsg, kRep},
                      FieldCase{desc<orv::SimpleMicrSpace>, "mic_state", 2, kU32, kOpt},
                      FieldCase{desc<orv::SimpleMicrSpace>, "uid", 3, kU32, kOpt},
                      FieldCase{desc<orv::ChannelChangeMicPosOpt>, "op_uid", 1, kU32, kOpt},
                      FieldCase{desc<orv::ChannelChangeMicPosOpt>, "target_mic_id", 3, kU32, kOpt},
                      FieldCase{desc<orv::ChannelChangeMicPosOpt>, "target_mic_state", 4, kU32, kOpt},
                      FieldCase{desc<orv::PushMessage>, "cmd", 1, kU32, kReq},
                      FieldCase{desc<orv::PushMessage>, "content", 2, kBytes, kReq}),
    [](const auto& info) { return info.param.message()->name() + "_" + info.param.field; });

TEST(Schema, EnumValuesTheClientActsOn)
{
    // These enum constants are fixed as numbers because their values are what travels and is
    // compared.
    EXPECT_EQ(orv::CHANNEL_EXIT_MSG, 3);
    EXPECT_EQ(orv::DE_MIC_QUEUE, 5);
    EXPECT_EQ(orv::CHANNEL_KICKED, 10);
    EXPECT_EQ(orv::CHANNEL_KICKED_MIC, 11);
    EXPECT_EQ(orv::CHANNEL_DISMISS, 12);
    EXPECT_EQ(orv::CHANNEL_FREE_MIC_MODE_MUTE_USER, 17);
    EXPECT_EQ(orv::CHANNEL_MIC_ENTRY_MUTED, 26);
    EXPECT_EQ(orv::CHANNEL_CHANGE_MIC_POS, 30);
    // ChannelMsgType must have exactly 42 values, and CHANNEL_TRIVIA_GAME_END must be the highest
    // of them.
    EXPECT_EQ(orv::ChannelMsgType_descriptor()->value_count(), 42);
    EXPECT_EQ(orv::ChannelMsgType_MAX, orv::CHANNEL_TRIVIA_GAME_END);
    EXPECT_EQ(orv::PushMessage::CHANNEL_MSG, 3);
    // Number 4 is not defined in CMD_TYPE.
    EXPECT_EQ(orv::PushMessage::CMD_TYPE_descriptor()->FindValueByNumber(4), nullptr);
    EXPECT_EQ(orv::MicrSpace::MIC_SPACE_NOMAL, 1);
    EXPECT_EQ(orv::BaseResp::SESSION_EXPIRED, -2);
    EXPECT_EQ(orv::AuthReq::ACCOUNT, 2);
}

} // namespace
