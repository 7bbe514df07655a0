/*
 * Checks the orv protobuf messages at the byte level. Requests the client builds must serialise to
 * fixed bytes. Strict parses must fail exactly when a required field, at any nesting depth, is
 * missing, while partial parses still accept the same bytes. Builder helpers make fully
 * initialised messages, and each parse case clears one field before serialising with the partial
 * method so the gap reaches the wire. Further tests cover default reads after a partial parse,
 * truncated input, kept unknown fields, out-of-enum numbers through nested byte fields, and the
 * text form.
 */
#include "auth.pb.h"
#include "channel_.pb.h"
#include "channel_opt_.pb.h"
#include "push_.pb.h"
#include "sync.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// This app id goes into every request's base_req.
constexpr unsigned kAppId = 13;

// This builds a byte string from literal values, so an expected encoding can be written byte by
// byte.
std::string bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

// Requests as the client sends them.
struct EncodeCase
{
    // The case name, which becomes the test name.
    const char* name;
    // This builds a request and returns its serialised bytes.
    std::function<std::string()> encode;
    // The exact bytes the request must serialise to.
    std::string expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class RequestEncoding : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(RequestEncoding, SerialisesToKnownBytes)
{
    // The bytes must match exactly, so any change in field number, wire type or order fails.
    EXPECT_EQ(GetParam().encode(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Wire, RequestEncoding,
                         ::testing::Values(EncodeCase{"CheckSyncKeyReq",
                                                      [] {
                                                          orv::CheckSyncKeyReq req;
                                                          req.mutable_base_req()->set_app_id(kAppId);
                                                          return req.SerializeAsString();
                                                      },
                                                      bytes({0x0A, 0x02, 0x08, 0x0D})},
                                           EncodeCase{"ChannelPcHelperEnterReq",
                                                      [] {
                                                          orv::ChannelPcHelperEnterReq req;
                                                          req.mutable_base_req()->set_app_id(kAppId);
                                                          return req.SerializeAsString();
                                                      },
                                                      bytes({0x0A, 0x02, 0x08, 0x0D})},
                                           EncodeCase{"ChannelPcHelperMicCheckReq",
                                                      [] {
                                                          orv::ChannelPcHelperMicCheckReq req;
                                                          req.mutable_base_req()->set_app_id(kAppId);
                                                          req.set_channel_id(1234);
                                                          return req.SerializeAsString();
                                                      },
                                                      bytes({0x0A, 0x02, 0x08, 0x0D, 0x10, 0xD2, 0x09})},
                                           EncodeCase{"AuthReq",
                                                      [] {
                                                          orv::AuthReq req;
                                                          req.mutable_base_req()->set_app_id(kAppId);
                                                          req.set_user_phone("1");
                                                          req.set_pwd("a");
                                                          req.set_login_type(orv::AuthReq::MANUAL);
                                                          req.set_login_account_type(orv::AuthReq::PHONE);
                                                          // This uses the bool-returning serialiser so the
                                                          // test also checks that serialisation reports
                                                          // success.
                                                          std::string out;
                                                          EXPECT_TRUE(req.SerializeToString(&out));
                                                          return out;
                                                      },
                                                      bytes({0x0A, 0x02, 0x08, 0x0D, 0x12, 0x01, '1', 0x1A,
                                                             0x01, 'a', 0x20, 0x01, 0x28, 0x01})}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message with the required fields that a strict parse insists on.
orv::GenericMember fullMember()
{
    // This sets every field a strict parse needs on a member; the seat and message builders embed
    // it.
    orv::GenericMember m;
    m.set_uid(7);
    m.set_account("acc");
    m.set_nick_name("nick");
    return m;
}

orv::MicrSpace fullSeat()
{
    orv::MicrSpace seat;
    seat.set_mic_id(1);
    seat.set_mic_state(orv::MicrSpace::MIC_SPACE_NOMAL);
    *seat.mutable_mic_member() = fullMember();
    return seat;
}

orv::BaseResp okHeader()
{
    // ret and err_msg are both set so the header is complete. Calling the setter marks err_msg
    // present even though the text is empty.
    orv::BaseResp base;
    base.set_ret(0);
    base.set_err_msg("");
    return base;
}

orv::ChannelMsg fullChannelMsg()
{
    // This fills every field that a strict ChannelMsg parse needs. The parse cases then clear one
    // field at a time.
    orv::ChannelMsg msg;
    msg.set_seq(1);
    msg.set_from_uid(2);
    msg.set_from_account("a");
    msg.set_from_nick("n");
    msg.set_time(3);
    msg.set_to_channel_id(4);
    msg.set_type(orv::CHANNEL_KICKED);
    msg.set_content("c");
    return msg;
}

orv::CheckSyncKeyResp fullSyncKeyResp()
{
    // This gives a complete sync-key response, including the optional crash log token.
    orv::CheckSyncKeyResp resp;
    *resp.mutable_base_resp() = okHeader();
    resp.set_album_token("album");
    resp.set_crash_log_token("crash");
    return resp;
}

// Bytes of a message that may lack required fields, and whether a strict parse accepts them.
struct ParseCase
{
    // The case name, which becomes the test name.
    const char* name;
    // This is an instance of the message type to parse into. Only New() is called on it, so the
    // default instance serves.
    const google::protobuf::Message& prototype;
    // This produces the bytes to parse, possibly missing required fields.
    std::function<std::string()> encode;
    // Whether ParseFromArray should succeed on those bytes.
    bool strictOk;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class StrictParse : public ::testing::TestWithParam<ParseCase>
{
protected:
    // Each parse gets its own empty message of the case's type, owned by the unique_ptr, so the
    // strict and partial parses do not share state.
    std::unique_ptr<google::protobuf::Message> fresh() const
    {
        return std::unique_ptr<google::protobuf::Message>(GetParam().prototype.New());
    }
};

TEST_P(StrictParse, StrictFailsOnlyOnMissingRequiredFields)
{
    const std::string data = GetParam().encode();
    // The strict parse must succeed exactly when strictOk says so, and the partial parse must
    // succeed in every case.
    EXPECT_EQ(fresh()->ParseFromArray(data.data(), int(data.size())), GetParam().strictOk);
    EXPECT_TRUE(fresh()->ParsePartialFromArray(data.data(), int(data.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Wire, StrictParse,
    ::testing::Values(
        ParseCase{"MicCheckRespWithSeat", orv::ChannelPcHelperMicCheckResp::default_instance(),
                  [] {
                      orv::ChannelPcHelperMicCheckResp resp;
                      *resp.mutable_base_resp() = okHeader();
                      *resp.mutable_mic_info() = fullSeat();
                      // With a complete header and seat, the response serialises and parses
                      // strictly.
                      return resp.SerializeAsString();
                  },
                  true},
        ParseCase{"MicCheckRespWithoutSeat", orv::ChannelPcHelperMicCheckResp::default_instance(),
                  [] {
                      // mic_info is optional, so a response with no seat still parses strictly.
                      orv::ChannelPcHelperMicCheckResp resp;
                      *resp.mutable_base_resp() = okHeader();
                      return resp.SerializeAsString();
                  },
                  true},
        ParseCase{"MicCheckRespMemberWithoutNick", orv::ChannelPcHelperMicCheckResp::default_instance(),
                  [] {
                      orv::ChannelPcHelperMicCheckResp resp;
                      *resp.mutable_base_resp() = okHeader();
                      *resp.mutable_mic_info() = fullSeat();
                      // Clearing a required field two levels down, in the seat's member, is enough
                      // to fail a strict parse. The partial serialiser lets these bytes be
                      // produced anyway.
                      resp.mutable_mic_info()->mutable_mic_member()->clear_nick_name();
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"MicCheckRespSeatWithoutMicId", orv::ChannelPcHelperMicCheckResp::default_instance(),
                  [] {
                      orv::ChannelPcHelperMicCheckResp resp;
                      *resp.mutable_base_resp() = okHeader();
                      *resp.mutable_mic_info() = fullSeat();
                      // This is a required field missing on the seat itself.
                      resp.mutable_mic_info()->clear_mic_id();
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"MicCheckRespHeaderWithoutErrMsg", orv::ChannelPcHelperMicCheckResp::default_instance(),
                  [] {
                      orv::ChannelPcHelperMicCheckResp resp;
                      // Only ret is set, so the header lacks its required err_msg.
                      resp.mutable_base_resp()->set_ret(0);
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"CheckSyncKeyRespComplete", orv::CheckSyncKeyResp::default_instance(),
                  [] { return fullSyncKeyResp().SerializeAsString(); }, true},
        ParseCase{"CheckSyncKeyRespWithoutAlbumToken", orv::CheckSyncKeyResp::default_instance(),
                  [] {
                      orv::CheckSyncKeyResp resp = fullSyncKeyResp();
                      resp.clear_album_token();
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"CheckSyncKeyRespSyncKeyWithoutKey", orv::CheckSyncKeyResp::default_instance(),
                  [] {
                      orv::CheckSyncKeyResp resp = fullSyncKeyResp();
                      // A sync key entry with only its type set lacks another required field, so
                      // one incomplete list element fails the whole strict parse.
                      resp.add_sync_key_list()->set_type(1);
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"AuthRespWithIncompleteAuthInfo", orv::AuthResp::default_instance(),
                  [] {
                      orv::AuthResp resp;
                      *resp.mutable_base_resp() = okHeader();
                      // auth_info gets only a nick name, so its required uid, session key and the
                      // rest are absent.
                      resp.mutable_auth_info()->set_nick_name("nick");
                      resp.set_login_type(1);
                      return resp.SerializePartialAsString();
                  },
                  false},
        ParseCase{"ChannelMsgComplete", orv::ChannelMsg::default_instance(),
                  [] { return fullChannelMsg().SerializeAsString(); }, true},
        ParseCase{"ChannelMsgWithoutContent", orv::ChannelMsg::default_instance(),
                  [] {
                      orv::ChannelMsg msg = fullChannelMsg();
                      msg.clear_content();
                      return msg.SerializePartialAsString();
                  },
                  false},
        ParseCase{"ChannelMsgWithoutFromAccount", orv::ChannelMsg::default_instance(),
                  [] {
                      orv::ChannelMsg msg = fullChannelMsg();
                      msg.clear_from_account();
                      return msg.SerializePartialAsString();
                  },
                  false},
        ParseCase{"PushMessageWithoutContent", orv::PushMessage::default_instance(),
                  [] {
                      // content is required on PushMessage, so cmd alone is not enough.
                      orv::PushMessage push;
                      push.set_cmd(orv::PushMessage::CHANNEL_MSG);
                      return push.SerializePartialAsString();
                  },
                  false},
        ParseCase{"ChannelMicOptSeatWithoutMicId", orv::ChannelMicOpt::default_instance(),
                  [] {
                      orv::ChannelMicOpt opt;
                      // A seat in the list has a uid but no mic_id.
                      opt.add_all_mic_list()->set_uid(5);
                      return opt.SerializePartialAsString();
                  },
                  false},
        ParseCase{"ChannelChangeMicPosOptEmpty", orv::ChannelChangeMicPosOpt::default_instance(),
                  [] { return std::string(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// This sends the same incomplete auth info as the strict case and reads it with a partial parse.
TEST(PartialParse, MissingAuthInfoFieldsReadAsDefaults)
{
    orv::AuthResp sent;
    *sent.mutable_base_resp() = okHeader();
    sent.mutable_auth_info()->set_nick_name("nick");
    sent.set_login_type(1);
    const std::string data = sent.SerializePartialAsString();

    orv::AuthResp resp;
    // The partial parse accepts the bytes. Absent fields then read as 0 or an empty string, and
    // only IsInitialized shows they were missing.
    ASSERT_TRUE(resp.ParsePartialFromArray(data.data(), int(data.size())));
    EXPECT_EQ(resp.auth_info().uid(), 0u);
    EXPECT_EQ(resp.auth_info().nick_name(), "nick");
    EXPECT_EQ(resp.auth_info().session_key(), "");
    EXPECT_EQ(resp.auth_info().alias(), "");
    EXPECT_FALSE(resp.IsInitialized());
}

TEST(Parse, MalformedBytesFailBothParses)
{
    // A length-delimited field 1 that claims more bytes than follow.
    const std::string data = bytes({0x0A, 0x05, 0x08});
    // Both parse methods must reject truncated input, since the partial one skips only the
    // required-field check.
    orv::ChannelPcHelperEnterResp resp;
    EXPECT_FALSE(resp.ParseFromArray(data.data(), int(data.size())));
    EXPECT_FALSE(resp.ParsePartialFromArray(data.data(), int(data.size())));
}

TEST(Parse, UnknownFieldsAreKeptAndIgnored)
{
    orv::ChannelPcHelperEnterResp sent;
    *sent.mutable_base_resp() = okHeader();
    sent.set_channel_id(55);
    // A complete response is serialised, and an extra field the schema does not define is
    // appended.
    std::string data = sent.SerializeAsString();
    data += bytes({0xF8, 0x06, 0x2A}); // field 111, varint 42

    orv::ChannelPcHelperEnterResp resp;
    ASSERT_TRUE(resp.ParseFromArray(data.data(), int(data.size())));
    EXPECT_EQ(resp.channel_id(), 55u);
    // Serialising again yields the original bytes, so the unknown field was kept and written back.
    EXPECT_EQ(resp.SerializeAsString(), data);
}

// cmd, type and the seat states are plain numbers: the server may send values newer than our enums.
TEST(Parse, EnumCarryingNumbersAcceptValuesOutsideTheirEnum)
{
    // 4000 is a value used only because it lies outside the enums these fields are compared
    // against.
    constexpr unsigned kUnknown = 4000;

    orv::ChannelMicOpt opt;
    // The seat sets mic_id because a strict parse of the seat list needs it.
    auto* seat = opt.add_all_mic_list();
    seat->set_mic_id(1);
    seat->set_mic_state(kUnknown);
    orv::ChannelChangeMicPosOpt pos;
    pos.set_target_mic_state(kUnknown);

    orv::ChannelMsg msg = fullChannelMsg();
    msg.set_type(kUnknown);
    // The option bytes sit inside the message, and the message bytes sit inside the push. Each
    // layer is parsed below from its parent's byte field.
    msg.set_pb_opt_content(opt.SerializeAsString());

    orv::PushMessage push;
    push.set_cmd(kUnknown);
    push.set_content(msg.SerializeAsString());
    const std::string data = push.SerializeAsString();

    orv::PushMessage gotPush;
    // Every layer is parsed strictly and must return 4000 unchanged.
    ASSERT_TRUE(gotPush.ParseFromArray(data.data(), int(data.size())));
    EXPECT_EQ(gotPush.cmd(), kUnknown);
    orv::ChannelMsg gotMsg;
    ASSERT_TRUE(gotMsg.ParseFromString(gotPush.content()));
    EXPECT_EQ(gotMsg.type(), kUnknown);
    orv::ChannelMicOpt gotOpt;
    ASSERT_TRUE(gotOpt.ParseFromString(gotMsg.pb_opt_content()));
    EXPECT_EQ(gotOpt.all_mic_list(0).mic_state(), kUnknown);
    orv::ChannelChangeMicPosOpt gotPos;
    ASSERT_TRUE(gotPos.ParseFromString(pos.SerializeAsString()));
    EXPECT_EQ(gotPos.target_mic_state(), kUnknown);

    orv::ChannelPcHelperMicCheckResp resp;
    *resp.mutable_base_resp() = okHeader();
    *resp.mutable_mic_info() = fullSeat();
    // This also checks the seat state inside a mic check response.
    resp.mutable_mic_info()->set_mic_state(kUnknown);
    orv::ChannelPcHelperMicCheckResp gotResp;
    ASSERT_TRUE(gotResp.ParseFromString(resp.SerializeAsString()));
    EXPECT_EQ(gotResp.mic_info().mic_state(), kUnknown);
}

TEST(TextForm, MicCheckAnswerShowsSeatAndMode)
{
    orv::ChannelPcHelperMicCheckResp resp;
    *resp.mutable_base_resp() = okHeader();
    *resp.mutable_mic_info() = fullSeat();
    resp.set_mic_mode(2);
    // DebugString uses text format, so the mode and the nested member's nick name appear as "name:
    // value" lines.
    const std::string text = resp.DebugString();
    EXPECT_NE(text.find("mic_mode: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("nick_name: \"nick\""), std::string::npos) << text;
}

} // namespace
