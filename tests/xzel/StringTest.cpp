// Parameter strings and commands: data, padding and length on the wire,
// requests too large for one request, and the string reply.
#include "WireTest.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace xzeltest {
namespace {

using zeltest::Request;

class Strings : public WireTest {
protected:
    // Takes peer options so that a derived fixture can change the server's limits; by default the
    // peer's own defaults apply.
    explicit Strings(zeltest::PeerOptions o = {}) : WireTest(o) {}
    // The data bytes of the last request of `minor`.
    std::string data(int minor, size_t n)
    {
        // last() looks only at what the peer has already recorded, so the drain has to come first.
        // Offset 12 skips the three header words in front of the data.
        drain();
        Request rq = last(minor);
        return rq.text(12, n);
    }
};

TEST_F(Strings, StringTravelsWithItsNulPaddedToWholeWords)
{
    struct Case {
        std::string text;
        int length;
    };
    // Each length is three header words plus the text and its NUL rounded up to whole words. "abc"
    // and NUL fill one word, giving 4; "abcd" needs 5 bytes, so two words, giving 5; the 17
    // characters of the last case need 18 bytes, so five words, giving 8. The empty string still
    // sends its NUL.
    for (const Case &c : {Case{"abc", 4}, Case{"abcd", 5}, Case{"", 4},
                          Case{"input_config rgb ", 8}}) {
        XZelSetVideoParameterString(dpy, win, gc, c.text.c_str());
        std::string padded = c.text;
        padded.resize(size_t(c.length - 3) * 4, '\0');  // NUL and zero padding
        EXPECT_EQ(data(X_ZelSetVideoParameterString, padded.size()), padded);
        Request rq = last(X_ZelSetVideoParameterString);
        EXPECT_EQ(rq.length(), c.length) << '"' << c.text << '"';
        EXPECT_EQ(rq.size(), size_t(c.length) * 4);
    }
}

TEST_F(Strings, CommandCarriesItsCountWordAndTheWordsAfterIt)
{
    // The 99 lies beyond the count and must not travel. A zero count leaves one 2-byte count word,
    // padded to 4 bytes: 3 + 1 = 4 words.
    const short none[] = {0, 99};
    XZelCommand(dpy, win, gc, none);
    drain();
    Request rq = last(X_ZelCommand);
    EXPECT_EQ(rq.length(), 4);
    EXPECT_EQ(rq.u16(12), 0);

    // The count and its three words take 8 bytes, so the length is 3 + 2 = 5; sending the 99 as
    // well would make it 6.
    const short three[] = {3, 10, -20, 30, 99};
    XZelCommand(dpy, win, gc, three);
    drain();
    rq = last(X_ZelCommand);
    EXPECT_EQ(rq.length(), 5);
    EXPECT_EQ(std::vector<int>({rq.i16(12), rq.i16(14), rq.i16(16), rq.i16(18)}),
              (std::vector<int>{3, 10, -20, 30}));

    // A negative count is never a length: the count word goes alone.
    const short negative[] = {-2, 5, 6};
    XZelCommand(dpy, win, gc, negative);
    drain();
    rq = last(X_ZelCommand);
    EXPECT_EQ(rq.length(), 4);
    EXPECT_EQ(rq.i16(12), -2);
}

class SmallServer : public Strings {
protected:
    SmallServer() : Strings(options()) {}
    // Static because the constructor calls it to build the argument for its base, before any part
    // of the object exists.
    static zeltest::PeerOptions options()
    {
        zeltest::PeerOptions o;
        o.maxRequestLength = 100;
        return o;
    }
};

TEST_F(SmallServer, DataBeyondTheMaximumRequestLengthIsNotSent)
{
    // The sizes below are worked out for exactly this limit: 100 words are 400 bytes, less 12 of
    // header leaves 388 for data.
    ASSERT_EQ(XMaxRequestSize(dpy), 100);
    std::string fits(387, 'x');  // with its NUL 97 words, 100 in all
    XZelSetVideoParameterString(dpy, win, gc, fits.c_str());
    // One more character makes 389 bytes with the NUL, padded to 392, which is 98 data words and
    // 101 in all.
    XZelSetVideoParameterString(dpy, win, gc, (fits + "y").c_str());
    // Sized for the larger count, so that both calls read inside the vector. The count word itself
    // is sent too: 193 gives 194 shorts, or 388 bytes.
    std::vector<short> command(1 + 194, 1);
    command[0] = 193;  // 388 bytes: fits
    XZelCommand(dpy, win, gc, command.data());
    command[0] = 194;  // 390 bytes: one word too many
    XZelCommand(dpy, win, gc, command.data());
    drain();
    auto strings = peer.videoRequests(X_ZelSetVideoParameterString);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].length(), 100);
    EXPECT_EQ(strings[0].text(12, 388), fits + std::string(1, '\0'));
    auto commands = peer.videoRequests(X_ZelCommand);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].length(), 100);
    // The round trip brings in any error still on its way, so the empty list below really means
    // that none was raised.
    XSync(dpy, False);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Strings, DataThatWouldWrapTheLengthFieldIsNotSent)
{
    // With its NUL the string is 65532 words, and the three header words bring it to 65535, the
    // most a 16-bit length can hold. One more character would make 65536, which wraps to 0.
    std::string largest(65532 * 4 - 1, 'z');  // 65535 words in all
    XZelSetVideoParameterString(dpy, win, gc, largest.c_str());
    XZelSetVideoParameterString(dpy, win, gc, (largest + "z").c_str());
    // A short request after the refused one shows that the stream is still in step: the peer must
    // find it as the second and last string request.
    XZelSetVideoParameterString(dpy, win, gc, "after");
    drain();
    auto sent = peer.videoRequests(X_ZelSetVideoParameterString);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].length(), 65535);
    EXPECT_EQ(sent[0].size(), 65535u * 4);
    EXPECT_EQ(sent[0].text(12, 8), "zzzzzzzz");
    // The NUL is the very last byte, since this string fills its words exactly and needs no
    // padding.
    EXPECT_EQ(sent[0].u8(sent[0].size() - 1), 0);
    EXPECT_EQ(sent[1].text(12, 6), std::string("after") + '\0');
}

TEST_F(Strings, ReplyDataComesBackWithATerminatorOfOurOwn)
{
    peer.onVideo(X_ZelGetVideoParameterString, [](const Request &rq) {
        // Eight characters fill two words with no NUL among them, so the end of the returned
        // string can only come from the library.
        return zeltest::Reply(rq).endHeader().text("abcdefgh").done();
    });
    char *s = XZelGetVideoParameterString(dpy, win, gc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "abcdefgh");
    free(s);
    EXPECT_EQ(last(X_ZelGetVideoParameterString).length(), 3);

    // An empty handler brings back the peer's default reply. No data gives an empty string that
    // must still be freed, as distinct from the null returned on failure.
    peer.onVideo(X_ZelGetVideoParameterString, {});  // default: length 0
    s = XZelGetVideoParameterString(dpy, win, gc);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

TEST_F(Strings, AnErrorOrNoMemoryGivesNullAndTheConnectionStaysInStep)
{
    peer.onVideo(X_ZelGetVideoParameterString, [](const Request &rq) {
        return zeltest::errorFor(rq, zeltest::BadImplementationCode);
    });
    EXPECT_EQ(XZelGetVideoParameterString(dpy, win, gc), nullptr);
    EXPECT_EQ(errors.size(), 1u);

    peer.onVideo(X_ZelGetVideoParameterString, [](const Request &rq) {
        return zeltest::Reply(rq).endHeader().text(std::string(4000, 'q')).done();
    });
    {
        // Fails from the first allocation on. The block ends its life before the next query, which
        // needs a working allocator.
        FailingAllocation failing(1);
        EXPECT_EQ(XZelGetVideoParameterString(dpy, win, gc), nullptr);
    }
    // This answer is read correctly only if the 4000 bytes of the previous reply were taken off
    // the connection although there was no memory to hold them.
    peer.onVideo(X_ZelGetVideoParameterString, [](const Request &rq) {
        return zeltest::Reply(rq).endHeader().text("next").done();
    });
    char *s = XZelGetVideoParameterString(dpy, win, gc);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "next");
    free(s);
}

}  // namespace
}  // namespace xzeltest
