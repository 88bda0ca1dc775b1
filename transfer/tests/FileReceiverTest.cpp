// The receiving side of the file protocol, driven message by message.

#include "FileReceiver.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/FileModes.h"
#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;
using testing::Checksum;
using testing::ChunkInfo;
using testing::Complete;
using testing::Metadata;
using testing::OfType;
using testing::PayloadOf;

// The size the tests cut files into. It equals 4 * 65536, which the split-chunk test relies on
// when it sends one chunk as four messages.
constexpr std::size_t kChunk = 262144;

// Messages are handed straight to receiver_ on the test's own thread. What the receiver answers is
// read back from transport_, what it reports from progress_ and infos_, and what it saves from
// saveDir_. Replacing the receiver empties none of these, so a test that loops over cases has to
// reset whatever it counts.
class FileReceiverTest : public ::testing::Test {
protected:
    FileReceiverTest() {
        callbacks_.onProgress = [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            progress_.emplace_back(done, total);
        };
        callbacks_.onFileInfo = [this](const FileInfo& info) {
            std::lock_guard lock(mutex_);
            infos_.push_back(info);
        };
        // Comes last, so that the receiver is built with both hooks already set.
        Recreate();
    }

    // Builds a receiver from the present values of the members. A test that changes saveDir_ or
    // transport_ must call this afterwards, or the old receiver stays in use. It is also the way
    // to start another case, because a receiver keeps its first outcome.
    void Recreate() {
        receiver_ = std::make_unique<FileReceiver>(config_, transport_.get(), saveDir_.string(), callbacks_);
    }

    // Announces a chunk and delivers it in one binary message. The last chunk is cut to what is
    // left: in a file of 2 * kChunk + 100 bytes, index 2 starts at 524288 and min(262144, 100)
    // gives 100 bytes. The index must lie inside the file, because the unsigned subtraction wraps
    // for an offset beyond its end.
    void SendChunk(std::uint64_t index, const std::vector<std::byte>& file) {
        const std::size_t offset = index * kChunk;
        const std::size_t length = std::min(kChunk, file.size() - offset);
        receiver_->HandleMessage(ChunkInfo(static_cast<double>(index), Checksum(file, offset, length)));
        receiver_->HandleBinary(file.data() + offset, length);
    }

    // (index, success, checksum) of every acknowledgement sent so far.
    std::vector<std::tuple<std::int64_t, bool, std::string>> Acks() const {
        std::vector<std::tuple<std::int64_t, bool, std::string>> acks;
        for (const auto& text : OfType(transport_->Texts(), "file-chunk-ack")) {
            // A missing field reads as 0, false or an empty string, so an acknowledgement without
            // "success" shows up as a refusal.
            const QJsonObject p = PayloadOf(text);
            acks.emplace_back(static_cast<std::int64_t>(p.value("chunkIndex").toDouble()), p.value("success").toBool(),
                              p.value("checksum").toString().toStdString());
        }
        return acks;
    }

    // Folds the two output strings into one: the path after success, the error after failure. One
    // comparison then checks both the result and its text, and a failed ASSERT_TRUE can print the
    // reason. The limits of one second keep the cases that run into them short.
    std::pair<bool, std::string> AwaitOutcome(int startSec = 1, int stallSec = 1) {
        std::string path, error;
        const bool ok = receiver_->Await(startSec, stallSec, &path, &error);
        return {ok, ok ? path : error};
    }

    // A folder that does not exist gives the same empty list as an empty one, so an empty result
    // does not show that the folder was created.
    std::vector<std::string> Entries() const {
        return fs::exists(saveDir_) ? testing::FolderEntries(saveDir_) : std::vector<std::string>{};
    }

    cdrc::testsupport::TempDir dir_;
    // Only a name at this point: nothing in the fixture creates the folder, so the receiver has
    // to. It must be declared after dir_, whose path its initialiser reads.
    fs::path saveDir_ = dir_.fsPath() / "inbox";
    Config config_;
    std::unique_ptr<cdrc::testsupport::RecordingTransport> transport_ =
        std::make_unique<cdrc::testsupport::RecordingTransport>();
    Callbacks callbacks_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
    std::vector<FileInfo> infos_;
    // Declared last and therefore destroyed first, while the transport, the mutex and the vectors
    // its hooks write to still exist.
    std::unique_ptr<FileReceiver> receiver_;
};

TEST_F(FileReceiverTest, ChunksInAnyOrderMakeTheFileUnderItsSanitisedName) {
    const auto file = testing::PatternBytes(2 * kChunk + 100);
    receiver_->HandleMessage(Metadata(static_cast<double>(file.size()), "../../etc/passwd"));
    // The ".part" file is there as soon as the metadata is handled, before any chunk, and the
    // folders in the sent name are gone.
    EXPECT_EQ(Entries(), std::vector<std::string>{"passwd.part"});
    for (const std::uint64_t index : {2, 0, 1, 0}) SendChunk(index, file);  // chunk 0 twice: rewritten
    receiver_->HandleMessage(Complete());

    const auto [ok, path] = AwaitOutcome();
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(path, (saveDir_ / "passwd").string());
    EXPECT_EQ(Entries(), std::vector<std::string>{"passwd"});
    EXPECT_EQ(testing::ReadBytes(path), file);

    const auto acks = Acks();
    // Three chunks but four acknowledgements: the repeated chunk 0 is answered like a new one, so
    // the sender is not left waiting for it.
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(acks[0], std::make_tuple(std::int64_t{2}, true, Checksum(file, 2 * kChunk, 100)));
    EXPECT_EQ(std::get<0>(acks[3]), 0);
    EXPECT_EQ(OfType(transport_->Texts(), "file-received").size(), 1u);
    EXPECT_EQ(PayloadOf(OfType(transport_->Texts(), "file-received")[0]).value("fileId"), "file_1_abc");
    ASSERT_EQ(infos_.size(), 1u);
    EXPECT_EQ(infos_[0].name, "passwd");
    EXPECT_EQ(infos_[0].size, file.size());
    // One entry for the metadata, one for each of the four chunk deliveries and one for the
    // completion. The values count chunks, not bytes: the first to arrive is the 100-byte chunk 2,
    // yet the entry says kChunk. Three chunks would make 786432, which is capped at the file size
    // of 524388. The repeated chunk 0 adds nothing.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, file.size()},           {kChunk, file.size()},      {2 * kChunk, file.size()},
        {file.size(), file.size()}, {file.size(), file.size()}, {file.size(), file.size()}};
    EXPECT_EQ(progress_, expected);
}

TEST_F(FileReceiverTest, DeclaredSizeLimits) {
    struct Case {
        QJsonValue size;
        bool accepted;
    };
    // The limit is 2^40 bytes: that size is accepted and one byte more is refused. A double holds
    // both numbers exactly, so the pair tests the boundary itself. An undefined size passes, while
    // an explicit null and a number written as a string do not.
    const Case cases[] = {
        {QJsonValue(1099511627776.0), true},   {QJsonValue(0), true},   {QJsonValue(QJsonValue::Undefined), true},
        {QJsonValue(1099511627777.0), false},  {QJsonValue(-1), false}, {QJsonValue("12"), false},
        {QJsonValue(QJsonValue::Null), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.toVariant().toString().toStdString());
        // Each size needs an empty folder and a new receiver, since a refused size ends the
        // receive for good.
        fs::remove_all(saveDir_);
        Recreate();
        receiver_->HandleMessage(Metadata(c.size));
        if (c.accepted) {
            EXPECT_EQ(Entries(), std::vector<std::string>{"data.bin.part"});
            receiver_->Abort("stop");
        } else {
            EXPECT_EQ(AwaitOutcome(), std::make_pair(false, std::string("对方声明的文件大小不合法")));
            EXPECT_TRUE(Entries().empty());
        }
    }
}

TEST_F(FileReceiverTest, ChunksWithoutAValidAnnouncementAreDroppedSilently) {
    const auto file = testing::PatternBytes(3 * kChunk);
    // Before the metadata every announcement is out of range.
    receiver_->HandleMessage(ChunkInfo(0, Checksum(file, 0, kChunk)));
    receiver_->HandleMessage(Metadata(static_cast<double>(file.size())));
    // Metadata is known now, but the announcement made before it does not carry over, so these
    // bytes belong to no chunk.
    receiver_->HandleBinary(file.data(), kChunk);
    // The file has chunks 0 to 2, so 3 is the first index past the end. Truncation would turn -0.5
    // into the valid index 0; its refusal shows that the sign counts before the fraction is
    // dropped.
    for (const QJsonValue& index : {QJsonValue(-1), QJsonValue(3), QJsonValue("1"), QJsonValue(-0.5)}) {
        receiver_->HandleMessage(ChunkInfo(index, Checksum(file, 0, kChunk)));
        receiver_->HandleBinary(file.data(), kChunk);
    }
    EXPECT_TRUE(Acks().empty());
    // A fractional index is truncated.
    receiver_->HandleMessage(ChunkInfo(2.7, Checksum(file, 2 * kChunk, kChunk)));
    // The bytes come from the start of chunk 2, because 2.7 stands for index 2 and the checksum
    // has to fit that chunk.
    receiver_->HandleBinary(file.data() + 2 * kChunk, kChunk);
    ASSERT_EQ(Acks().size(), 1u);
    EXPECT_EQ(std::get<0>(Acks()[0]), 2);
    EXPECT_TRUE(std::get<1>(Acks()[0]));
}

TEST_F(FileReceiverTest, DamagedOrMisshapenChunksAreRefusedAndWriteNothing) {
    const auto file = testing::PatternBytes(kChunk + 10);
    auto damaged = std::vector<std::byte>(file.begin(), file.begin() + kChunk);
    // Flips a single bit and leaves the length alone, so only the checksum can give this chunk
    // away.
    damaged[5] ^= std::byte{1};
    auto longer = std::vector<std::byte>(file.begin(), file.begin() + kChunk);
    longer.push_back(std::byte{0});
    const auto shorter = std::vector<std::byte>(file.begin(), file.begin() + kChunk - 1);
    const std::string right = Checksum(file, 0, kChunk);
    struct Case {
        const char* what;
        const std::vector<std::byte>* bytes;
        std::string announced;
    };
    // In the first case the length is right and the checksum is not. The other three announce
    // either no checksum or the one that matches the bytes sent, so nothing but the length is left
    // to refuse them.
    const Case cases[] = {
        {"checksum mismatch", &damaged, right},
        {"one byte too long", &longer, ""},
        {"one byte too long with its checksum", &longer, Checksum(longer, 0, longer.size())},
        {"one byte short, then the next announcement", &shorter, Checksum(shorter, 0, shorter.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(saveDir_);
        // The acknowledgements are counted from the whole record, so those of the case before must
        // go.
        transport_->Clear();
        Recreate();
        receiver_->HandleMessage(Metadata(static_cast<double>(file.size())));
        receiver_->HandleMessage(ChunkInfo(0, c.announced));
        receiver_->HandleBinary(c.bytes->data(), c.bytes->size());
        SendChunk(1, file);  // for the short chunk this announcement abandons chunk 0
        const auto acks = Acks();
        ASSERT_EQ(acks.size(), 2u);
        // A refusal carries the checksum of the bytes that arrived, not the announced one.
        EXPECT_EQ(acks[0], std::make_tuple(std::int64_t{0}, false, Checksum(*c.bytes, 0, c.bytes->size())));
        EXPECT_EQ(std::get<0>(acks[1]), 1);
        EXPECT_TRUE(std::get<1>(acks[1]));
        receiver_->HandleMessage(Complete());
        // The accepted chunk 1 does not make up for the refused chunk 0: completion finds a gap,
        // the receive fails and the ".part" file goes.
        EXPECT_EQ(AwaitOutcome(), std::make_pair(false, std::string("对方已结束传输，但数据不完整")));
        EXPECT_TRUE(Entries().empty());
    }
}

TEST_F(FileReceiverTest, SplitChunkIsGatheredEvenWhenTheNextAnnouncementOvertakesItsEnd) {
    const auto file = testing::PatternBytes(kChunk + 3);
    receiver_->HandleMessage(Metadata(static_cast<double>(file.size())));
    receiver_->HandleMessage(ChunkInfo(0, Checksum(file, 0, kChunk)));
    // Three pieces make 196608 of the 262144 bytes, so chunk 0 is still 65536 bytes short when
    // chunk 1 is announced.
    for (std::size_t offset = 0; offset < 3 * 65536; offset += 65536)
        receiver_->HandleBinary(file.data() + offset, 65536);
    // The next announcement arrives before the last piece of chunk 0.
    receiver_->HandleMessage(ChunkInfo(1, ""));  // an empty checksum accepts any bytes
    // These bytes must still go to chunk 0, although chunk 1 is the latest announcement.
    receiver_->HandleBinary(file.data() + 3 * 65536, 65536);
    // Chunk 1 has 3 bytes and arrives as 1 and 2, so it too is only acknowledged once its full
    // length is there.
    receiver_->HandleBinary(file.data() + kChunk, 1);
    receiver_->HandleBinary(file.data() + kChunk + 1, 2);
    receiver_->HandleMessage(Complete());
    const auto [ok, path] = AwaitOutcome();
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(testing::ReadBytes(path), file);
    const auto acks = Acks();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0], std::make_tuple(std::int64_t{0}, true, Checksum(file, 0, kChunk)));
    // The announcement had no checksum, yet the acknowledgement states the one worked out from the
    // received bytes.
    EXPECT_EQ(acks[1], std::make_tuple(std::int64_t{1}, true, Checksum(file, kChunk, 3)));
}

// The counterpart of the split chunk above: here the earlier chunk gets no bytes at all. Both
// chunks are kChunk long, so the length of the next message does not tell whose data it is. The
// expected answers give it to chunk 1 and refuse chunk 0.
TEST_F(FileReceiverTest, ChunkWhoseMessageNeverCameIsRefusedWhenTheNextOneArrives) {
    const auto file = testing::PatternBytes(3 * kChunk);
    receiver_->HandleMessage(Metadata(static_cast<double>(file.size())));
    receiver_->HandleMessage(ChunkInfo(0, Checksum(file, 0, kChunk)));
    // The binary message of chunk 0 is lost; chunk 1 follows.
    SendChunk(1, file);
    SendChunk(2, file);
    const auto acks = Acks();
    ASSERT_EQ(acks.size(), 3u);
    // This is the checksum reported for a chunk of which no byte arrived.
    EXPECT_EQ(acks[0], std::make_tuple(std::int64_t{0}, false, std::string("00000000")));
    EXPECT_EQ(acks[1], std::make_tuple(std::int64_t{1}, true, Checksum(file, kChunk, kChunk)));
    EXPECT_EQ(acks[2], std::make_tuple(std::int64_t{2}, true, Checksum(file, 2 * kChunk, kChunk)));
    // A refusal is not final: the same index can be announced again, even after later chunks, and
    // the file then completes.
    SendChunk(0, file);
    receiver_->HandleMessage(Complete());
    const auto [ok, path] = AwaitOutcome();
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(testing::ReadBytes(path), file);
}

TEST_F(FileReceiverTest, AnswersOnlyTheFirstUsableFileList) {
    auto list = [](const char* id) {
        return MakeWireMessage("file-list", QJsonArray{QJsonObject{{"id", id}, {"name", "n.bin"}, {"size", 1}}});
    };
    // An empty list and an entry with an empty id are passed over without using up the one
    // request, so the next list is still answered.
    receiver_->HandleMessage(MakeWireMessage("file-list", QJsonArray{}));
    receiver_->HandleMessage(list(""));
    EXPECT_TRUE(transport_->Texts().empty());
    receiver_->HandleMessage(list("file_9_x"));
    receiver_->HandleMessage(list("file_9_y"));
    const auto requests = OfType(transport_->Texts(), "file-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(PayloadOf(requests[0]), (QJsonObject{{"fileId", "file_9_x"}, {"fileName", "n.bin"}}));
    // Messages of the other direction, unknown types and non-objects change nothing.
    for (const std::string& text : {MakeWireMessage("file-chunk-ack", QJsonObject{{"chunkIndex", 0}}),
                                    MakeWireMessage("bogus", QJsonObject{}), std::string("[1,2]"), std::string("{")})
        receiver_->HandleMessage(text);
    EXPECT_EQ(transport_->Texts().size(), 1u);
}

TEST_F(FileReceiverTest, SecondMetadataIsIgnoredButABadSizeStillFails) {
    receiver_->HandleMessage(Metadata(10.0, "first.bin"));
    receiver_->HandleMessage(Metadata(20.0, "second.bin"));
    EXPECT_EQ(Entries(), std::vector<std::string>{"first.bin.part"});
    ASSERT_EQ(infos_.size(), 1u);
    EXPECT_EQ(infos_[0].size, 10u);
    // The size is checked even though metadata was already accepted. The bad value ends the
    // running receive and takes the ".part" file of the first announcement with it.
    receiver_->HandleMessage(Metadata(-1));
    EXPECT_EQ(AwaitOutcome(), std::make_pair(false, std::string("对方声明的文件大小不合法")));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(FileReceiverTest, EmptyFileIsSavedOnComplete) {
    receiver_->HandleMessage(Metadata(0.0, "empty.txt"));
    receiver_->HandleMessage(Complete());
    const auto [ok, path] = AwaitOutcome();
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"empty.txt"});
    // No chunk ever arrives, so the completion message alone has to save the file. Progress is
    // still reported twice, once for the metadata and once for the completion.
    EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 0}}));
}

TEST_F(FileReceiverTest, FailuresRemoveThePartFile) {
    const auto file = testing::PatternBytes(2 * kChunk);
    struct Case {
        const char* what;
        // The steps reach receiver_ through the fixture when they run, so they act on the receiver
        // that Recreate has just built for the case.
        std::function<void()> act;
        std::string text;
    };
    // Each case delivers just one of the two chunks, so the file is incomplete however the receive
    // ends. "no progress" sends nothing more and depends on the one-second stall limit of
    // AwaitOutcome.
    const Case cases[] = {
        {"complete with a chunk missing",
         [&] {
             SendChunk(0, file);
             receiver_->HandleMessage(Complete());
         },
         "对方已结束传输，但数据不完整"},
        {"no progress", [&] { SendChunk(1, file); }, "传输长时间无进展，已中止"},
        {"abort",
         [&] {
             SendChunk(1, file);
             receiver_->Abort("已取消");
         },
         "已取消"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(saveDir_);
        Recreate();
        receiver_->HandleMessage(Metadata(static_cast<double>(file.size())));
        c.act();
        EXPECT_EQ(AwaitOutcome(), std::make_pair(false, c.text));
        EXPECT_TRUE(Entries().empty());
        // The first outcome stays: later events change nothing.
        receiver_->Abort("later");
        // For the last two cases this is the very chunk that was missing. All the data has now
        // been offered, and the failure must still stand.
        SendChunk(0, file);
        receiver_->HandleMessage(Complete());
        EXPECT_EQ(AwaitOutcome(), std::make_pair(false, c.text));
        EXPECT_TRUE(Entries().empty());
    }
}

TEST_F(FileReceiverTest, NoAnnouncementWithinTheStartTime) {
    // The stall limit of 60 seconds is far off, so a failure after one second can only come from
    // the start limit.
    EXPECT_EQ(AwaitOutcome(1, 60), std::make_pair(false, std::string("对方长时间未开始发送文件")));
    // Metadata after that is ignored: no file appears.
    receiver_->HandleMessage(Metadata(5.0));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(FileReceiverTest, FinalNameTakenMeanwhileKeepsTheCompletePart) {
    const auto file = testing::PatternBytes(100);
    receiver_->HandleMessage(Metadata(100.0, "doc.txt"));
    SendChunk(0, file);
    // The name was free when the ".part" file was created and is taken only now, so the clash
    // appears at the final step.
    testing::WriteBytes(saveDir_ / "doc.txt", {std::byte{'x'}});
    receiver_->HandleMessage(Complete());
    EXPECT_EQ(AwaitOutcome(), std::make_pair(false, "无法生成最终文件: " + (saveDir_ / "doc.txt").string()));
    EXPECT_EQ(fs::file_size(saveDir_ / "doc.txt"), 1u);
    // Unlike the other failures, this one leaves the ".part" file in place, because it holds all
    // the received data. The file that took the name is not overwritten.
    EXPECT_EQ(testing::ReadBytes(saveDir_ / "doc.txt.part"), file);
    // Without a saved file the sender gets no confirmation.
    EXPECT_TRUE(OfType(transport_->Texts(), "file-received").empty());
}

// What another process puts at the ".part" name while the file is received
// is never saved as the received file: the file saved is the very file
// written, and the other file stays as it is where it was put.
TEST_F(FileReceiverTest, AFilePutAtThePartNameIsNeverSaved) {
    const auto file = testing::PatternBytes(2 * kChunk + 7);
    const std::vector<std::byte> planted(44, std::byte{'p'});
    const struct Case {
        const char* what;
        bool movedAway;  // the ".part" still exists elsewhere: it is what is saved
    } cases[] = {
        {"the .part moved away and another file put at its name", true},
        {"another file renamed over the .part", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(saveDir_);
        fs::remove_all(dir_.fsPath() / "elsewhere");
        fs::create_directory(dir_.fsPath() / "elsewhere");
        // A new record for each case, since the second one expects that no "file-received" was
        // sent at all.
        transport_ = std::make_unique<cdrc::testsupport::RecordingTransport>();
        Recreate();
        receiver_->HandleMessage(Metadata(static_cast<double>(file.size()), "movie.mkv"));
        for (const std::uint64_t index : {0, 1, 2}) SendChunk(index, file);
        const fs::path part = saveDir_ / "movie.mkv.part";
        const fs::path final = saveDir_ / "movie.mkv";
        const fs::path moved = dir_.fsPath() / "elsewhere" / "moved";
        // A rename changes the name and not the file, so the received data lives on under the new
        // name.
        if (c.movedAway) fs::rename(part, moved);
        testing::WriteBytes(dir_.fsPath() / "elsewhere" / "planted", planted);
        // Rename replaces an existing target. If the ".part" file was not moved away first, it
        // loses its only name here, and there is nothing left to save under the final one.
        fs::rename(dir_.fsPath() / "elsewhere" / "planted", part);

        receiver_->HandleMessage(Complete());
        const auto [ok, outcome] = AwaitOutcome();
        EXPECT_EQ(testing::ReadBytes(part), planted) << "the other file stays as it is";
        if (c.movedAway) {
            ASSERT_TRUE(ok) << outcome;
            EXPECT_EQ(outcome, final.string());
            EXPECT_EQ(testing::ReadBytes(final), file);
            // Saving adds the final name and leaves the moved file where it is, with its full
            // content.
            EXPECT_EQ(testing::ReadBytes(moved), file);
            EXPECT_EQ(Entries(), (std::vector<std::string>{"movie.mkv", "movie.mkv.part"}));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(outcome, "无法生成最终文件: " + final.string());
            EXPECT_FALSE(fs::exists(final));
            EXPECT_EQ(Entries(), std::vector<std::string>{"movie.mkv.part"});
            EXPECT_TRUE(OfType(transport_->Texts(), "file-received").empty());
        }
    }
}

// Under a umask that lets everybody read, what the receiver creates (the save
// folder with the folders above it, the ".part" file and the file it
// becomes) is its user's alone.
TEST_F(FileReceiverTest, EverythingItCreatesIsOwnerOnly) {
    const auto file = testing::PatternBytes(100);
    // Two levels are missing, so the mode of the folder in between is tested as well as that of
    // the save folder.
    saveDir_ = dir_.fsPath() / "new" / "inbox";
    Recreate();
    const auto listing = [&] {
        return cdrc::testsupport::Describe(cdrc::testsupport::EntriesBelow(dir_.path())).join('\n').toStdString();
    };
    // With this umask the usual creation modes 0777 and 0666 would end up as 0755 and 0644,
    // readable by everyone. The expected 0700 and 0600 therefore show that the receiver asks for
    // narrower modes itself. It must be set before the metadata, which creates the first entries.
    cdrc::testsupport::ScopedUmask openToAll(022);
    receiver_->HandleMessage(Metadata(100.0, "doc.txt"));
    EXPECT_EQ(listing(), "drwx------ new\ndrwx------ new/inbox\n-rw------- new/inbox/doc.txt.part");
    SendChunk(0, file);
    receiver_->HandleMessage(Complete());
    const auto [ok, path] = AwaitOutcome();
    ASSERT_TRUE(ok) << path;
    // The final file has the same mode as the ".part" file; completing it opens nothing up.
    EXPECT_EQ(listing(), "drwx------ new\ndrwx------ new/inbox\n-rw------- new/inbox/doc.txt");
    EXPECT_EQ(testing::ReadBytes(path), file);
}

TEST_F(FileReceiverTest, SaveFolderThatCannotBeCreated) {
    testing::WriteBytes(dir_.fsPath() / "plain-file", {std::byte{1}});
    // The parent is a regular file, so creating the folder fails whatever rights the user running
    // the test has.
    saveDir_ = dir_.fsPath() / "plain-file" / "inbox";
    Recreate();
    receiver_->HandleMessage(Metadata(1.0));
    EXPECT_EQ(AwaitOutcome(), std::make_pair(false, "无法创建保存目录: " + saveDir_.string()));
}

// The sender hangs up as soon as it has the confirmation; that disconnection
// reaches the receiver as an abort and must not undo a saved file.
class DisconnectOnConfirmation final : public PeerTransport {
public:
    // Set after construction, because the receiver needs the transport first and the two refer to
    // each other.
    FileReceiver* receiver = nullptr;
    bool SendText(const std::string& text) override {
        // Runs inside the receiver's own send, on the same thread, so Abort re-enters a receiver
        // that is still handling "file-complete". A plain mutex held across the send and also
        // taken by Abort would deadlock here.
        if (testing::TypeOf(text) == "file-received") receiver->Abort("P2P 连接已断开");
        return true;
    }
    bool SendBinary(const std::byte*, std::size_t) override { return true; }
    bool WaitBufferedBelow(std::size_t, int) override { return true; }
};

TEST_F(FileReceiverTest, SuccessIsDecidedBeforeTheConfirmationGoesOut) {
    DisconnectOnConfirmation transport;
    // A receiver of its own, since the fixture's one is tied to the recording transport. Both
    // point at the same folder, but only this one is given messages.
    FileReceiver receiver(config_, &transport, saveDir_.string(), {});
    transport.receiver = &receiver;
    const auto file = testing::PatternBytes(10);
    receiver.HandleMessage(Metadata(10.0, "ok.bin"));
    receiver.HandleMessage(ChunkInfo(0, Checksum(file, 0, 10)));
    receiver.HandleBinary(file.data(), file.size());
    receiver.HandleMessage(Complete());
    std::string path, error;
    EXPECT_TRUE(receiver.Await(1, 1, &path, &error)) << error;
    EXPECT_EQ(testing::ReadBytes(saveDir_ / "ok.bin"), file);
}

// Runs `onConfirmation` while "file-received" is being handed to the channel.
class ObservedConfirmation final : public PeerTransport {
public:
    std::function<void()> onConfirmation;
    bool SendText(const std::string& text) override {
        if (testing::TypeOf(text) == "file-received" && onConfirmation) onConfirmation();
        return true;
    }
    bool SendBinary(const std::byte*, std::size_t) override { return true; }
    bool WaitBufferedBelow(std::size_t, int) override { return true; }
};

// The transfer closes the connection as soon as the receive is done, so the
// receive is done only once "file-received" has been handed to the channel
// and the last progress reported: never while either is still to come.
TEST_F(FileReceiverTest, DoneOnlyAfterTheConfirmationAndTheLastProgress) {
    ObservedConfirmation transport;
    std::vector<std::string> events;  // all on this thread: it delivers every message
    // Declared ahead of the hooks, which capture it by reference and ask it for its state. It is
    // filled in below, before the first message can trigger a hook.
    std::unique_ptr<FileReceiver> receiver;
    Callbacks hooks;
    hooks.onProgress = [&](std::uint64_t done, std::uint64_t total) {
        // Adds a mark if the receiver already counts as done at that moment, so a completion that
        // comes too early shows up in the compared list.
        events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total) +
                         (receiver->Received() ? " when done" : ""));
    };
    transport.onConfirmation = [&] {
        events.push_back(std::string("file-received") + (receiver->Received() ? " when done" : ""));
    };
    receiver = std::make_unique<FileReceiver>(config_, &transport, saveDir_.string(), hooks);
    const auto file = testing::PatternBytes(10);
    receiver->HandleMessage(Metadata(10.0, "ok.bin"));
    receiver->HandleMessage(ChunkInfo(0, Checksum(file, 0, 10)));
    receiver->HandleBinary(file.data(), file.size());
    receiver->HandleMessage(Complete());
    // The order is start, chunk, confirmation, last progress. No entry has the " when done" mark,
    // so the receiver was not done during any of the four.
    EXPECT_EQ(events, (std::vector<std::string>{"progress 0/10", "progress 10/10", "file-received", "progress 10/10"}));
    // Done by the time HandleMessage returns; Await below only collects the outcome.
    EXPECT_TRUE(receiver->Received());
    std::string path, error;
    EXPECT_TRUE(receiver->Await(1, 1, &path, &error)) << error;
    EXPECT_EQ(path, (saveDir_ / "ok.bin").string());
}

}  // namespace
}  // namespace cdrc::transfer
