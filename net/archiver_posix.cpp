// Unpacking on Linux: in process with libarchive. Pelmora makes every folder and
// file itself, relative to the extraction folder it holds open, never following
// a link; every entry's data is checked (CRC) as libarchive reads it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/archiver.h"
#include "net/rar_checksums.h"
#include "net/work_folders.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a file descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, the second time perhaps closing a file opened since.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // The old descriptor moves into the other object and is closed when that one is destroyed.
        // With a temporary on the right, that is at the end of the statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Names are read as UTF-8 whatever the program's locale: libarchive converts
// them to the calling thread's locale, so this thread takes C.UTF-8 while it
// unpacks (and only this thread).
class Utf8Names {
public:
    // Where the locale cannot be made, the thread keeps its own and the destructor has nothing to
    // undo.
    Utf8Names() : locale_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_) old_ = ::uselocale(locale_);
    }
    // The old locale goes back first, since a locale still in use must not be freed.
    ~Utf8Names() {
        if (!locale_) return;
        ::uselocale(old_);
        ::freelocale(locale_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t locale_;
    locale_t old_ = LC_GLOBAL_LOCALE;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The folders and file name of an entry, or why it is refused. Windows
// archivers may separate folders with "\".
bool SplitEntryName(std::string_view name, std::vector<std::string>& parts, Reason& why) {
    // "a\b/./c.txt" gives "a", "b" and "c.txt". A ".." is refused wherever it stands, so "a/../b"
    // fails although it would stay inside.
    parts.clear();
    if (name.empty()) {
        why = R(ReasonCode::kEntryHasNoName);
        return false;
    }
    // The colon test catches drive names, both "C:\x" and the drive-relative "C:x".
    if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && name[1] == ':')) {
        why = R(ReasonCode::kEntryNameAbsolute);
        return false;
    }
    std::string part;
    const auto flush = [&]() -> bool {
        if (part == "..") {
            why = R(ReasonCode::kEntryNameLeadsOut);
            return false;
        }
        // Empty and "." parts are dropped, so "a//./b" gives the same parts as "a/b".
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
        return true;
    };
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
        } else if (c == '\0') {
            // The parts are later handed to the system as C strings, which a zero would cut short.
            why = R(ReasonCode::kEntryNameHoldsZero);
            return false;
        } else {
            part.push_back(c);
        }
    }
    // The last part has no separator after it and is judged here; for "dir/" it is empty and adds
    // nothing.
    return flush();
}

// One extraction, used once. Run walks the headers, Entry checks each and makes its folder or
// file, and Data writes the content. Refuse, Stop and WriteError note the cause in run_ and return
// false, so a false from Entry or Data means the cause is already recorded and Run has only to
// finish.
class Extraction {
public:
    Extraction(const ArchiverCommand& command, const ExtractionBounds& bounds, const std::atomic<bool>* cancel)
        : command_(command), bounds_(bounds), cancel_(cancel), start_(Clock::now()) {}

    ArchiverRun Run() {
        run_.started = true;
        run_.exitCode = 0;
        Utf8Names utf8;
        // The folder must already be there, as FindArchiver leaves it. Everything made later is
        // opened relative to this descriptor, so swapping the path during the run does not
        // redirect the output.
        root_ = Fd(::open(command_.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_.Valid()) return Fail(ExtractionFailure::kWriteFailed, std::strerror(errno));
        std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
        if (!a) return Fail(ExtractionFailure::kUnreadable, "out of memory");
        // Only these formats are registered; another kind, such as a tar file, ends as
        // kUnreadable.
        archive_read_support_format_zip(a.get());
        archive_read_support_format_7zip(a.get());
        archive_read_support_format_rar(a.get());
        archive_read_support_format_rar5(a.get());
        // A zip entry without the UTF-8 flag, and a RAR 4 name without its
        // Unicode form, was made on Windows: in China that is GBK.
        archive_read_set_options(a.get(), "zip:hdrcharset=CP936,rar:hdrcharset=CP936");
        archive_ = a.get();
        // Without a result, expectedCrc_ stays unset for every entry and Data relies on
        // libarchive's own checks.
        rarChecksums_ = ReadRarChecksums(command_.archive);
        if (archive_read_open_filename(archive_, command_.archive.c_str(), kBlockBytes) != ARCHIVE_OK)
            return Fail(ExtractionFailure::kUnreadable, ArchiveError());
        for (;;) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(archive_, &entry);
            if (rc == ARCHIVE_EOF) break;
            // A warning ends the run too. With other codes run_.entry still holds the entry
            // before, which ExtractionReason uses to say after which one the archive became
            // unreadable; at the first header it is empty.
            if (rc != ARCHIVE_OK) {
                // A name that could not be converted still names the entry.
                if (rc == ARCHIVE_WARN && entry) run_.entry = EntryName(entry);
                return Fail(archive_read_has_encrypted_entries(archive_) > 0 ? ExtractionFailure::kEncrypted
                                                                             : ExtractionFailure::kUnreadable,
                            ArchiveError());
            }
            run_.entry = EntryName(entry);
            // Every header counts, folders and "./" included, because the index must keep step
            // with the list from ReadRarChecksums. With maxEntries at 100, the 101st header brings
            // entries_ to 101 and stops the run before anything is made for it.
            const uint64_t index = entries_++;
            if (bounds_.maxEntries > 0 && entries_ > bounds_.maxEntries) return Bound(ExtractionBound::kTooManyEntries);
            // Otherwise an entry without a CRC would be held to the one of the entry before.
            expectedCrc_.reset();
            if (rarChecksums_ && index < rarChecksums_->size()) {
                const RarEntryChecksum& header = (*rarChecksums_)[index];
                // Only one file is downloaded: the other parts never come.
                if (header.continues) return Fail(ExtractionFailure::kPartOfVolumes, "");
                if (header.hasCrc) expectedCrc_ = header.crc;
            }
            if (!Entry(entry)) return Finish();
        }
        // A run that ended well names no entry.
        run_.entry.clear();
        return Finish();
    }

private:
    static constexpr std::size_t kBlockBytes = 256 * 1024;

    static std::string EntryName(archive_entry* entry) {
        // The raw name stands in when there is no UTF-8 form. If that is missing too, the empty
        // name is refused by SplitEntryName.
        const char* utf8 = archive_entry_pathname_utf8(entry);
        if (!utf8) utf8 = archive_entry_pathname(entry);
        return utf8 ? utf8 : "";
    }

    std::string ArchiveError() const {
        const char* text = archive_error_string(archive_);
        return text ? text : "";
    }

    ArchiverRun Fail(ExtractionFailure failure, std::string detail) {
        Refuse(failure, std::move(detail));
        return Finish();
    }

    ArchiverRun Bound(ExtractionBound bound) {
        Stop(bound);
        return Finish();
    }

    // Every way out of Run passes here, so a bound or failure cannot leave a partial folder by an
    // early return. The root descriptor is closed before the tree is deleted.
    ArchiverRun Finish() {
        root_ = Fd();
        if (run_.bound != ExtractionBound::kNone || run_.failure != ExtractionFailure::kNone)
            DeleteTree(command_.destination);
        return run_;
    }

    // This overload keeps the system's or libarchive's text in detail; the one below keeps our own
    // words in why, which WithDetail prefers.
    bool Refuse(ExtractionFailure failure, std::string detail) {
        run_.failure = failure;
        run_.detail = std::move(detail);
        return false;
    }
    bool Refuse(ExtractionFailure failure, Reason why) {
        run_.failure = failure;
        run_.why = std::move(why);
        return false;
    }

    bool Stop(ExtractionBound bound) {
        run_.bound = bound;
        run_.timedOut = bound == ExtractionBound::kTimedOut || bound == ExtractionBound::kCancelled;
        return false;
    }

    // A stop, or the time bound, between two blocks.
    bool Interrupted() {
        // Asked before the clock, so a stop that comes together with the time bound is reported as
        // a stop.
        if (cancel_ && cancel_->load()) {
            Stop(ExtractionBound::kCancelled);
            return true;
        }
        // 0 or less means no time bound. The steady clock keeps a change of the system time from
        // ending or prolonging the run.
        if (bounds_.timeoutMs > 0 && Clock::now() - start_ >= std::chrono::milliseconds(bounds_.timeoutMs)) {
            Stop(ExtractionBound::kTimedOut);
            return true;
        }
        return false;
    }

    bool WriteError(int error) {
        // A used-up quota counts as a full disk.
        if (error == ENOSPC || error == EDQUOT) return Refuse(ExtractionFailure::kDiskFull, std::strerror(error));
        return Refuse(ExtractionFailure::kWriteFailed, std::strerror(error));
    }

    // Opens (making what is missing) the folders of `parts` below the
    // extraction folder, one by one, none of them followed when it is a link.
    Fd OpenFolders(const std::vector<std::string>& parts, std::size_t count) {
        // Works on a duplicate, so root_ stays open while the folders are stepped through. With
        // count 0, as for a file at the top level, the duplicate itself is returned.
        Fd at(::dup(root_.Get()));
        for (std::size_t i = 0; i < count && at.Valid(); ++i) {
            const char* name = parts[i].c_str();
            // An existing name is accepted here, since earlier entries may have made the folder.
            // If it is a file or a link, the open below fails instead.
            if (::mkdirat(at.Get(), name, 0755) != 0 && errno != EEXIST) return Fd();
            at = Fd(::openat(at.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        return at;
    }

    // Everything that can be judged from the header is judged before the file is made. Returns
    // false once run_ holds a cause.
    bool Entry(archive_entry* entry) {
        if (Interrupted()) return false;
        std::vector<std::string> parts;
        Reason why;
        if (!SplitEntryName(run_.entry, parts, why)) return Refuse(ExtractionFailure::kUnsafeEntry, why);
        // Counts the full path with one slash for each part: a destination of 20 characters with
        // "a" and "b.txt" gives 20 + 2 + 6 = 28. PATH_MAX includes the closing zero, so a length
        // equal to it is already too long.
        std::size_t length = command_.destination.size();
        for (const std::string& p : parts) length += 1 + p.size();
        if (length >= PATH_MAX) return Refuse(ExtractionFailure::kUnsafeEntry, R(ReasonCode::kEntryNameTooLong));
        // Asked before the type, since a hard link entry can pass for a plain file.
        if (archive_entry_hardlink(entry)) return Refuse(ExtractionFailure::kUnsafeEntry, R(ReasonCode::kEntryIsHardLink));
        const mode_t type = archive_entry_filetype(entry);
        // "./" names the extraction folder itself.
        if (type == AE_IFDIR && parts.empty()) return true;
        if (parts.empty()) return Refuse(ExtractionFailure::kUnsafeEntry, R(ReasonCode::kEntryHasNoName));
        // The folder gets a fixed mode, not the one the archive gives. Its parents are made too,
        // as an archive need not list them first.
        if (type == AE_IFDIR) {
            if (!OpenFolders(parts, parts.size()).Valid()) return WriteError(errno);
            return true;
        }
        if (type != AE_IFREG) {
            return Refuse(ExtractionFailure::kUnsafeEntry,
                          R(type == AE_IFLNK ? ReasonCode::kEntryIsSymbolicLink : ReasonCode::kEntryNotPlain));
        }
        if (archive_entry_is_encrypted(entry)) return Refuse(ExtractionFailure::kEncrypted, "");
        // The stated size serves for an early refusal only; Data counts what really comes.
        if (archive_entry_size_is_set(entry)) {
            const auto size = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            // Compared with the room left, since bytes_ + size could overflow. With maxBytes 100
            // and bytes_ 70 there is room for 30: a size of 30 goes on, 31 stops. The min keeps
            // the subtraction from going below zero.
            if (bounds_.maxBytes > 0 && size > bounds_.maxBytes - std::min(bytes_, bounds_.maxBytes))
                return Stop(ExtractionBound::kTooLarge);
            if (size > 0) {
                // When the free space cannot be told, the entry goes on, and a full disk shows up
                // at the write.
                const std::optional<uint64_t> free = FreeBytesAt(command_.destination);
                if (free && *free < size)
                    return Refuse(ExtractionFailure::kDiskFull, R(ReasonCode::kEntryNeedsMoreRoom, {size, *free}));
            }
        }
        // The last part is the file's own name. A name that comes twice is truncated and written
        // anew, and both writings count towards bytes_.
        const Fd folder = OpenFolders(parts, parts.size() - 1);
        if (!folder.Valid()) return WriteError(errno);
        // O_NOFOLLOW: nothing in the folder is a link of the archive's making,
        // and what is there by other means is not followed either.
        const Fd file(::openat(folder.Get(), parts.back().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.Valid()) return WriteError(errno);
        return Data(file);
    }

    bool Data(const Fd& file) {
        // The furthest byte reached so far, which becomes the file's length.
        uint64_t end = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(archive_, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) break;
            // A warning here is a check that failed (zip's CRC): the data is wrong.
            if (rc != ARCHIVE_OK)
                return Refuse(archive_read_has_encrypted_entries(archive_) > 0 ? ExtractionFailure::kEncrypted
                                                                               : ExtractionFailure::kDamagedEntry,
                              ArchiveError());
            if (offset < 0) return Refuse(ExtractionFailure::kDamagedEntry, R(ReasonCode::kEntryBlockOutside));
            const uint64_t blockEnd = static_cast<uint64_t>(offset) + size;
            // Only growth counts, and a gap counts with it: 100 bytes at 0 and then 50 at 150
            // bring end to 200 and add 200 to bytes_, though 150 were written. A sparse entry
            // therefore cannot get round maxBytes.
            if (blockEnd > end) {
                bytes_ += blockEnd - end;
                end = blockEnd;
            }
            // Checked before the write, so the block that passes the bound never reaches the disk.
            if (bounds_.maxBytes > 0 && bytes_ > bounds_.maxBytes) return Stop(ExtractionBound::kTooLarge);
            if (expectedCrc_) {
                // The CRC is summed in the order the blocks come, so a block that ends before the
                // furthest byte cannot be checked: with end at 200, one ending at 100 is refused.
                if (static_cast<uint64_t>(offset) + size != end)
                    return Refuse(ExtractionFailure::kDamagedEntry, R(ReasonCode::kEntryDataOutOfOrder));
                crc = crc32_z(crc, static_cast<const Bytef*>(block), size);
            }
            const char* p = static_cast<const char*>(block);
            std::size_t left = size;
            auto at = static_cast<off_t>(offset);
            while (left > 0) {
                // pwrite may take only part of the block, so the loop goes on from where it
                // stopped. An interrupted call is repeated, and one that writes nothing is treated
                // as a full disk.
                const ssize_t n = ::pwrite(file.Get(), p, left, at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return WriteError(n < 0 ? errno : ENOSPC);
                p += n;
                left -= static_cast<std::size_t>(n);
                at += n;
            }
            // Also asked within an entry, so one large file cannot hold up a stop until its end.
            if (Interrupted()) return false;
        }
        // The sum is complete only after the last block, when the data is already on disk; a
        // mismatch makes Finish delete it with the rest.
        if (expectedCrc_ && static_cast<uint32_t>(crc) != *expectedCrc_)
            return Refuse(ExtractionFailure::kDamagedEntry, R(ReasonCode::kEntryFailsCrc));
        // Holes of a sparse entry at its end.
        if (::ftruncate(file.Get(), static_cast<off_t>(end)) != 0) return WriteError(errno);
        return true;
    }

    // The command and the bounds are held by reference and must outlive the run.
    const ArchiverCommand& command_;
    const ExtractionBounds& bounds_;
    const std::atomic<bool>* cancel_;
    // Set on construction, so opening the archive and reading the RAR headers count towards the
    // time bound.
    const Clock::time_point start_;
    ArchiverRun run_;
    Fd root_;
    // Borrowed from the unique_ptr in Run and valid only until Run returns.
    archive* archive_ = nullptr;
    uint64_t entries_ = 0;
    std::optional<std::vector<RarEntryChecksum>> rarChecksums_;
    std::optional<uint32_t> expectedCrc_;  // the RAR header's CRC-32 of the entry being written
    // The total over all entries, not just the current one.
    uint64_t bytes_ = 0;
};

}  // namespace

const char* ArchiverNames() { return "libarchive"; }

// Always gives a command here, so an archive that cannot be read shows up only in RunArchiver. The
// folder is made at this point and stays until a failed run or the caller deletes it.
std::optional<ArchiverCommand> FindArchiver(const std::string& destination, const std::string& archive) {
    PrepareExtractionFolder(destination);
    ArchiverCommand cmd;
    cmd.name = "libarchive";
    cmd.archive = archive;
    cmd.destination = destination;
    return cmd;
}

ArchiverRun RunArchiver(const ArchiverCommand& command, const ExtractionBounds& bounds, const std::atomic<bool>* cancel) {
    // A stop set beforehand opens nothing and leaves started false, yet the folder FindArchiver
    // made still has to go.
    if (cancel && cancel->load()) {
        ArchiverRun run;
        run.timedOut = true;
        run.bound = ExtractionBound::kCancelled;
        DeleteTree(command.destination);
        return run;
    }
    return Extraction(command, bounds, cancel).Run();
}

}  // namespace pelmora
