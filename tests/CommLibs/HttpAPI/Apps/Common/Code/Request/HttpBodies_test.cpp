// Request bodies without a peer: the caller-reader adapter's refusals, the uploaders and the
// composer before and after set-up, reading an upload back in bounded pieces, and the identity
// every remote-call object carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "HttpHostTestUtil.h"

using namespace vrtest;
using comm::http::HttpBodyComposer;
using comm::http::HttpBodyReader;
using comm::http::HttpMessageUploader;
using comm::http::IHttpBodyReader;
using comm::http::IHttpBodyUpload;
using sockets::jscheduler::JAsyncBuffer;
using sockets::jscheduler::JAsyncBufferPtr;

namespace {

// Answers every read with `size` bytes, whatever was asked, and `code`.
class FixedReader : public IHttpBodyReader {
public:
    // The two values are independent, so a case can hand over bytes together with an error, or
    // more bytes than the call allowed.
    FixedReader(size_t size, VrResultCode code) : _size(size), _code(code) {}
    VrResult getSize(vruint64& size) override {
        size = _size;
        return VrResult(VrError::eNoError);
    }
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override {
        // Kept so the test can see how much room the adapter offered: the full 4096 bytes of the
        // buffer, not its old length of 99.
        lastAsked = maxBytes;
        // maxBytes does not bound this block. With 5000 here and 4096 asked, the adapter is the
        // one that has to notice the excess.
        std::string bytes(_size, 'x');
        data.assign(bytes.data(), bytes.size());
        return VrResult(_code);
    }
    VrResult rewind() override { return VrResult(VrError::eNoError); }
    vruint32 lastAsked = 0;

private:
    size_t _size;
    VrResultCode _code;
};

// The size given is the room; the number of valid bytes is a separate value, set with setLength.
JAsyncBufferPtr buffer(size_t size) {
    auto b = std::make_shared<JAsyncBuffer>();
    b->allocate(size);
    return b;
}

// Reads an upload back through its pull view in pieces of at most maxBytes, until a failure.
std::string readBack(IHttpBodyReader& reader, vruint32 maxBytes, VrResult& end, size_t& largest) {
    std::string out;
    largest = 0;
    // A reader that keeps succeeding would loop forever. After 100000 reads the loop gives up with
    // `end` still a success, and a check for eEnd then fails.
    for (int i = 0; i < 100000; ++i) {
        VrMemBlock piece;
        end = reader.read(maxBytes, piece);
        // Leaves before the append, so bytes delivered along with a failure are missing from the
        // result. A source whose last bytes came with eEnd would compare unequal to the expected
        // text.
        if (end.isError()) break;
        largest = std::max(largest, piece.getSize());
        out.append(reinterpret_cast<const char*>(piece.getData()), piece.getSize());
    }
    return out;
}

}  // namespace

// Each case makes one read into a 4096-byte buffer and checks the code and the length left behind.
// The two are separate: 5000 bytes give eTooMany and length 0, with nothing kept, while 10 bytes
// arriving with eEnd give eEnd and length 10, so whoever reads must take the bytes before acting
// on the end.
TEST(HttpBodyReaderAdapter, RefusalsAndCopies) {
    struct Case {
        const char* name;
        size_t returned;
        VrResultCode code;
        bool closeFirst;
        VrResultCode expected;
        size_t length;
    } cases[] = {
        {"more than asked", 5000, VrError::eNoError, false, VrError::eTooMany, 0},
        {"exactly the buffer", 4096, VrError::eNoError, false, VrError::eNoError, 4096},
        {"empty block", 0, VrError::eNoError, false, VrError::eNoError, 0},
        {"last bytes with the end", 10, VrError::eEnd, false, VrError::eEnd, 10},
        {"caller failure", 0, VrError::eIOError, false, VrError::eIOError, 0},
        {"after close", 10, VrError::eNoError, true, VrError::eUnexpected, 0},
    };
    for (const Case& c : cases) {
        auto caller = std::make_shared<FixedReader>(c.returned, c.code);
        HttpBodyReader adapter(caller);
        if (c.closeFirst) {
            EXPECT_EQ(VrError::eNoError, adapter.close().getCode());
        }
        JAsyncBufferPtr b = buffer(4096);
        // A stale length that no case expects: a refused read that left the buffer alone would
        // show as 99 instead of 0.
        b->setLength(99);
        VrResult r = adapter.read(b);
        EXPECT_EQ(c.expected, r.getCode()) << c.name;
        EXPECT_EQ(c.length, b->getLength()) << c.name;
        if (!c.closeFirst) {
            EXPECT_EQ(4096u, caller->lastAsked) << c.name;
        }
        // The caller's code passes through unchanged while the message gains wording that
        // FixedReader did not supply. The adapter's own refusals, eTooMany and eUnexpected, are
        // not held to it.
        if (c.code == VrError::eIOError || c.code == VrError::eEnd) {
            EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned")) << c.name;
        }
    }
}

TEST(HttpBodyReaderAdapter, CloseDropsTheCallerReader) {
    auto caller = std::make_shared<FixedReader>(3, VrError::eNoError);
    HttpBodyReader adapter(caller);
    vruint64 size = 0;
    EXPECT_EQ(VrError::eNoError, adapter.getSize(size).getCode());
    EXPECT_EQ(3u, size);
    // One count is the local variable, the other the adapter's share. An adapter that kept its
    // share after close would hold the caller's object alive for as long as it lives itself.
    EXPECT_EQ(2, caller.use_count());
    EXPECT_EQ(VrError::eNoError, adapter.close().getCode());
    EXPECT_EQ(1, caller.use_count());
    // Once closed, these calls answer eUnexpected instead of reaching the released reader, and a
    // second close still succeeds.
    EXPECT_EQ(VrError::eUnexpected, adapter.getSize(size).getCode());
    EXPECT_EQ(VrError::eUnexpected, adapter.rewind().getCode());
    EXPECT_EQ(VrError::eNoError, adapter.close().getCode());
}

TEST(HttpBodyUploads, UploadersAndComposerStates) {
    HttpMessageUploader empty;
    // Starts non-null so that the check below proves the call clears it: an uploader without
    // content answers success with a null reader.
    sockets::jscheduler::IAsyncSourceReaderPtr source = std::make_shared<sockets::jscheduler::JAsyncBlockReader>();
    EXPECT_EQ(VrError::eNoError, empty.getSourceReader(source).getCode());
    EXPECT_FALSE(source);

    HttpBodyComposer composer;
    std::shared_ptr<IHttpBodyUpload> upload;
    // Before initialize both calls are refused and the output pointer stays null, so the order is
    // initialize, then addBody or getUpload.
    EXPECT_EQ(VrError::ePreconditionFailed, composer.addBody(memoryBody("abc")).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, composer.getUpload(upload).getCode());
    EXPECT_FALSE(upload);

    ASSERT_EQ(VrError::eNoError, composer.initialize().getCode());
    EXPECT_EQ(VrError::eNoError, composer.addBody(memoryBody("abc")).getCode());
    // A part without content adds nothing; a part that is not an upload, or the composed body
    // itself, is refused.
    EXPECT_EQ(VrError::eNoError, composer.addBody(std::make_shared<HttpMessageUploader>()).getCode());
    EXPECT_EQ(VrError::eBadParameter, composer.addBody(NULL).getCode());
    ASSERT_EQ(VrError::eNoError, composer.getUpload(upload).getCode());
    EXPECT_EQ(VrError::eBadParameter, composer.addBody(upload).getCode());
    // Added after the upload was handed out, yet counted by it below: the upload follows the
    // composer's later parts and is no snapshot.
    EXPECT_EQ(VrError::eNoError, composer.addBody(memoryBody("defgh")).getCode());

    // 3 bytes of "abc" and 5 of "defgh" make 8; the empty uploader and the two refused parts add
    // nothing.
    vruint64 size = 0;
    EXPECT_EQ(VrError::eNoError, sourceOf(upload)->getSize(size).getCode());
    EXPECT_EQ(8u, size);
}

TEST(HttpSourceReader, ReadsBackInBoundedPiecesEndsAndRewinds) {
    const std::string data = patternBytes(10000);
    HttpBodyComposer composer;
    ASSERT_EQ(VrError::eNoError, composer.initialize().getCode());
    ASSERT_EQ(VrError::eNoError, composer.addBody(memoryBody("abc")).getCode());
    ASSERT_EQ(VrError::eNoError, composer.addBody(memoryBody("defgh")).getCode());
    std::shared_ptr<IHttpBodyUpload> composed;
    ASSERT_EQ(VrError::eNoError, composer.getUpload(composed).getCode());

    struct Case {
        std::shared_ptr<IHttpBodyUpload> upload;
        std::string expected;
        vruint32 maxBytes;
    } cases[] = {
        {memoryBody(data), data, 1000},  // a 4096-byte source buffer handed out in pieces
        {memoryBody(data), data, 65536},
        {composed, "abcdefgh", 2},
    };
    for (const Case& c : cases) {
        std::shared_ptr<IHttpBodyReader> reader;
        // The composed body is held by its public type, while createBodyReader belongs to the
        // internal interface, hence the cast.
        auto internal = std::dynamic_pointer_cast<comm::http::IHttpBodyUploadInternal>(c.upload);
        ASSERT_EQ(VrError::eNoError, internal->createBodyReader(reader).getCode());
        vruint64 size = 0;
        EXPECT_EQ(VrError::eNoError, reader->getSize(size).getCode());
        EXPECT_EQ(c.expected.size(), size);
        // The second pass starts from the rewind that ends the first, so it shows that a reader
        // which already reported eEnd can deliver the whole body again.
        for (int pass = 0; pass < 2; ++pass) {
            VrResult end;
            size_t largest = 0;
            EXPECT_EQ(c.expected, readBack(*reader, c.maxBytes, end, largest)) << c.maxBytes << " pass " << pass;
            EXPECT_LE(largest, c.maxBytes);
            EXPECT_EQ(VrError::eEnd, end.getCode());
            EXPECT_NE(nullptr, strstr(end.getMessage(), "Error returned"));
            EXPECT_EQ(VrError::eNoError, reader->rewind().getCode());
        }
    }

    // Rewound in the middle of a source buffer: nothing of the old pass comes first.
    std::shared_ptr<IHttpBodyReader> reader;
    ASSERT_EQ(VrError::eNoError, memoryBody(data)->createBodyReader(reader).getCode());
    VrMemBlock piece;
    // Takes 100 bytes of a 4096-byte source buffer. If rewind moved the source but kept the other
    // 3996 bytes, the next pass would start at byte 100 of the data.
    ASSERT_EQ(VrError::eNoError, reader->read(100, piece).getCode());
    ASSERT_EQ(VrError::eNoError, reader->rewind().getCode());
    VrResult end;
    size_t largest = 0;
    EXPECT_EQ(data, readBack(*reader, 3000, end, largest));

    // Without a source the reader can still be built; its calls then answer eUnexpected instead of
    // using the null pointer.
    comm::http::HttpSourceReader none(NULL);
    EXPECT_EQ(VrError::eUnexpected, none.read(10, piece).getCode());
    vruint64 size = 0;
    EXPECT_EQ(VrError::eUnexpected, none.getSize(size).getCode());
    EXPECT_EQ(VrError::eUnexpected, none.rewind().getCode());
}

TEST(RemoteCallIdentity, IdsCountDownAndCommonOperationsAnswer) {
    HttpMessageUploader first;
    // The shared counter holds the id given out last, so it has to be read before another object
    // with an identity is built.
    EXPECT_EQ(VrObjectId<void>::_count.load(), first.getObjectId());
    HttpBodyComposer second;
    auto third = std::make_shared<StringBodyReader>("x");
    // Each construction takes one id and counts down, so these three must be built back to back. A
    // composer that created a further such object in its constructor would shift the third id.
    EXPECT_EQ(first.getObjectId() - 1, second.getObjectId());
    EXPECT_EQ(first.getObjectId() - 2, third->getObjectId());
    EXPECT_LE(first.getObjectId(), -2);
    // Seen through the identity base, an object living in this process has neither proxy nor stub
    // and reports this process's own id.
    const VrObjectId<void>& id = *third;
    EXPECT_EQ(nullptr, id.getRemoteProxy());
    EXPECT_EQ(VrStatus::eYes, id.isLocalObject());
    EXPECT_EQ(static_cast<vrint32>(getpid()), id.getProcessId());
    EXPECT_EQ(nullptr, id.getRemoteStub());
}
