/*
 * Builds a transcript in two stages joined by a queue. storageResult fills the one open record,
 * and flushSave closes it, trims it and queues it with the path current at that moment; the writer
 * thread takes entries from the queue and writeRecords appends them to their file. The change
 * flags link the stages: they stay raised until a record is queued, so a title is not lost with a
 * discarded sentence. creatNewFile has to run before anything can be written, since it picks the
 * path and starts the writer; storageResult calls it whenever no path is set.
 */
#include "RecordSave.h"

#include <locale.h>
#include <wctype.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "CommonUtils.h"
#include "FileOperate.h"
#include "FileUitls.h"
#include "HistoryFile.h"
#include "SessionConstants.h"
#include "logger/logger.h"
#include "zent/pal/text.h"

namespace {

const char* const kTag = "[RECORD_SAVE]";
constexpr std::chrono::milliseconds kWriterPause{100};

struct RecordState {
    // The receive thread's alone, used without the lock.
    std::string recordSaveDir;
    std::string mCurAppId;
    // Guarded by recordMutex, down to the writer's state.
    std::string lastWriteFilePath;
    // Holds at most one record: storageResult adds one only when this is empty, and flushSave
    // empties it.
    std::vector<TranslationRecord> uncertainRecords;
    // Each entry is a map with a single pair, transcript path to record, so a later change of path
    // cannot redirect a record already queued.
    std::deque<std::map<std::string, TranslationRecord>> mWorkQueue;
    std::map<std::string, std::string> langMap;
    std::string lastRecordSrcLangCode;
    std::string lastRecordDstLangCode;
    // Starting at 1 means that a first result from microphone 1 does not count as a change.
    int lastMicIndex = 1;
    // -1 matches no known source, so titles say "未知" until a source is set.
    int audioSource = -1;
    bool createNew = false;
    bool isAudioTypeChanged = false;
    bool isLanguagePairChanged = false;
    bool isMicIndexChange = false;
    std::mutex recordMutex;
    // Joinable for the life of the process: the state that holds it is never destroyed.
    std::thread wthread;
    // The writer could not be started: no transcript is kept in this process, and completed
    // records are not queued, so that they cannot pile up.
    bool writerOff = false;
    std::condition_variable workCv;
    std::condition_variable idleCv;
    // Covers the time between taking entries and coming back for more. An empty queue alone does
    // not show that the last record has reached the file.
    bool writerBusy = false;
    // The process is ending: every queued record is written at once, and no folder is made.
    bool exiting = false;
    // The writer's alone: the transcript it has open, its account of failed writes, and the
    // title block of records that could not be written (with their file), which the next record
    // written there carries unless it brings its own.
    HistoryFile file;
    WriteHealth health{kTag};
    std::string lostTitle;
    std::string lostTitlePath;
};

// Never destroyed: the writer thread uses it until the process ends.
RecordState& state() {
    static RecordState* s = new RecordState();
    return *s;
}

void clearChangeFlags(RecordState& s) {
    s.createNew = false;
    s.isAudioTypeChanged = false;
    s.isLanguagePairChanged = false;
    s.isMicIndexChange = false;
}

// Character classes as a UTF-8 locale has them, without touching the process's locale.
locale_t utf8Ctype() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// If the UTF-8 locale could not be created, only ASCII punctuation is recognised and wider
// characters count as ordinary text.
bool isPunct(char32_t cp) {
    locale_t loc = utf8Ctype();
    if (loc != nullptr) return iswpunct_l(static_cast<wint_t>(cp), loc) != 0;
    return cp < 0x80 && iswpunct(static_cast<wint_t>(cp)) != 0;
}

bool isBlank(char32_t cp) {
    locale_t loc = utf8Ctype();
    if (loc != nullptr) return iswblank_l(static_cast<wint_t>(cp), loc) != 0;
    return cp == ' ' || cp == '\t';
}

}  // namespace

// Examples: ",ab" becomes "ab", ",a" becomes empty, and " a" stays as it is, because the short
// case looks only for punctuation in first place.
void RecordSave::removeFirstPunctAndBlank(std::string& text) {
    // Counting stops at three characters, which is enough to tell a short text from a longer one
    // without decoding it all.
    size_t count = 0;
    for (size_t offset = 0; offset < text.size() && count <= 2; ++count)
        offset += zent::pal::decodeUtf8(text, offset).length;
    if (text.empty()) return;
    if (count <= 2) {
        const zent::pal::Utf8Char first = zent::pal::decodeUtf8(text, 0);
        if (first.valid && isPunct(first.codePoint)) text.clear();
        return;
    }
    // Only the leading run goes; the rest keeps its bytes exactly (nothing is re-encoded).
    size_t offset = 0;
    // A malformed byte ends the run as a letter would, so undecodable input is kept.
    while (offset < text.size()) {
        const zent::pal::Utf8Char d = zent::pal::decodeUtf8(text, offset);
        if (!d.valid || !(isPunct(d.codePoint) || isBlank(d.codePoint))) break;
        offset += d.length;
    }
    text.erase(0, offset);
}

// Takes no lock, so creatNewFile can call it while holding recordMutex. An empty result means
// there is no History folder yet, and the writer skips records queued with an empty path.
std::string RecordSave::getRecordFilePath() {
    RecordState& s = state();
    if (s.recordSaveDir.empty()) return std::string();
    std::string path = s.recordSaveDir + getCurTime();
    path += isSubtitleAppId(s.mCurAppId) ? "-同声字幕记录.txt" : "-演讲记录.txt";
    return path;
}

// The microphone index matters for the lapel source alone: 0 gives the plain name, 1 the first
// microphone, and any other value the second.
std::string RecordSave::buildAudioSourceTitle(int source, int micIndex) {
    switch (source) {
        case AUDIO_SOURCE_LAPEL_MIC:
            if (micIndex == 1) return "领夹麦1";
            if (micIndex != 0) return "领夹麦2";
            return "领夹麦";
        case AUDIO_SOURCE_PC_MIC:
            return "你对电脑说话的声音";
        case AUDIO_SOURCE_PC_PLAYBACK:
            return "电脑播放的声音";
        case AUDIO_SOURCE_PC_MIX:
            return "电脑混音模式";
        default:
            return "未知";
    }
}

std::string RecordSave::buildLanguageTitle(std::string& a, std::string& b) {
    return "语种方向：" + a + "-" + b;
}

// The caller must hold recordMutex, because this reads langMap and audioSource without locking.
std::string RecordSave::buildTitle(std::string& srcCode, std::string& dstCode, int micIndex) {
    RecordState& s = state();
    // A code without a known name is inserted with an empty one, and the title then shows nothing
    // in its place. The first reference stays valid through the second lookup because inserting
    // into a std::map moves no elements.
    std::string& srcName = s.langMap[srcCode];
    std::string& dstName = s.langMap[dstCode];
    std::string title = "\n\n" + getCurTimeNormal() + "   " + buildLanguageTitle(srcName, dstName) + "   " +
                        "声源:" + buildAudioSourceTitle(s.audioSource, micIndex) + "\n\n\n";
    ZENTLOG::logINFO(kTag, "build title:%s srcCode= %s, dstCode= %s, micIndex= %d", title.c_str(),
                     srcCode.c_str(), dstCode.c_str(), micIndex);
    return title;
}

// Locks recordMutex itself, so it must not be called with the lock held; storageResult, which
// holds it, tests the flags directly.
bool RecordSave::isNeedWriteTitle() {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    return s.createNew || s.isAudioTypeChanged || s.isLanguagePairChanged || s.isMicIndexChange;
}

// Unlike reset, this keeps the current path, so later records continue in the same file. The
// unfinished record is discarded, not saved.
void RecordSave::resetOnce() {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    clearChangeFlags(s);
    s.uncertainRecords.clear();
}

// Order matters: the id must be stored before creatNewFile, which derives the file name's suffix
// from it, and reset must clear the old path first, because creatNewFile leaves an existing path
// alone. Repeating the current id changes nothing, so the transcript goes on.
void RecordSave::onClientUpdateAppId(std::string& appId) {
    ZENTLOG::logINFO(kTag, "updateAppId= %s", appId.c_str());
    RecordState& s = state();
    if (appId == s.mCurAppId) return;
    s.mCurAppId = appId;
    reset();
    creatNewFile();
}

// May be called repeatedly: the folder, the writer thread and the path are each set up only if
// still absent. If the Documents folder is unknown the path stays empty, and the next result tries
// again.
void RecordSave::creatNewFile() {
    ZENTLOG::logINFO(kTag, "createNewFile");
    RecordState& s = state();
    if (s.recordSaveDir.empty()) {
        std::string documents = FileUitls::getDocumentPath();
        // Without a known Documents folder there is nowhere to keep history (never the file system's root).
        if (!documents.empty()) {
            s.recordSaveDir = documents + "/Zentrok/Quorvane/History/";
            fo_mkDirs(s.recordSaveDir.c_str());
        }
    }
    // The outcome is carried out of the locked block so that logging and the exit registration
    // happen after recordMutex is released; the exit callbacks lock it themselves.
    bool writerStarted = false;
    bool writerFailed = false;
    std::string writerError;
    {
        std::lock_guard<std::mutex> lock(s.recordMutex);
        // writerOff makes a failed start final, so later calls do not try again.
        if (!s.wthread.joinable() && !s.writerOff) {
            try {
                // Runs until the process ends.
                s.wthread = std::thread([] { writeToFile(); });
                writerStarted = true;
            } catch (const std::system_error& e) {
                // No thread to be had: the session goes on without a transcript.
                s.writerOff = true;
                writerFailed = true;
                writerError = e.what();
            }
        }
        // A newly chosen path raises createNew, which gives the first record written there a title
        // block.
        if (s.lastWriteFilePath.empty()) {
            s.lastWriteFilePath = getRecordFilePath();
            s.createNew = true;
        }
    }
    if (writerFailed) ZENTLOG::logINFO(kTag, "cannot start the writer thread: %s", writerError.c_str());
    if (writerStarted) {
        // The first callback raises the exit flag and wakes the writer, cutting its pause short.
        // The second waits until the queue is empty and the writer idle, but no longer than the
        // deadline.
        flushHistoryAtExit(
            [] {
                RecordState& st = state();
                std::lock_guard<std::mutex> lock(st.recordMutex);
                st.exiting = true;
                st.workCv.notify_all();
            },
            [](std::chrono::steady_clock::time_point deadline) {
                RecordState& st = state();
                std::unique_lock<std::mutex> lock(st.recordMutex);
                st.idleCv.wait_until(lock, deadline,
                                     [&st] { return st.mWorkQueue.empty() && !st.writerBusy; });
            });
    }
}

void RecordSave::reset() {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    clearChangeFlags(s);
    s.uncertainRecords.clear();
    // Records already completed keep their own path in the writer queue and are still written.
    s.lastWriteFilePath.clear();
}

// Recognition results (isIat) build up the source text: a partial replaces pendingText, a final is
// appended to text. The partials "he" and "hello" followed by the final "hello" leave just
// "hello". A final translation result then overwrites both text and translation and closes the
// record.
void RecordSave::storageResult(std::string text, std::string translation, bool isIat, bool isFinal,
                               std::string srcLang, std::string dstLang, int micIndex) {
    RecordState& s = state();
    std::string lastSrc, lastDst;
    bool needFile;
    {
        // The values are copied so that the lock is free again before creatNewFile, which takes
        // the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(s.recordMutex);
        lastSrc = s.lastRecordSrcLangCode;
        lastDst = s.lastRecordDstLangCode;
        needFile = s.lastWriteFilePath.empty();
    }
    ZENTLOG::logINFO(kTag, "storageResult:%s -- %s -- %s -- %s", srcLang.c_str(), dstLang.c_str(),
                     lastSrc.c_str(), lastDst.c_str());
    if (needFile) creatNewFile();

    std::unique_lock<std::mutex> lock(s.recordMutex);
    if (s.uncertainRecords.empty()) s.uncertainRecords.emplace_back();
    TranslationRecord& record = s.uncertainRecords.back();
    // Recognition results return before the microphone, language and title steps, so only
    // translation results can start a title.
    if (isIat) {
        if (isFinal) {
            record.text += text;
            record.pendingText.clear();
        } else {
            record.pendingText = text;
        }
        return;
    }
    if (micIndex != s.lastMicIndex) {
        s.isMicIndexChange = true;
        s.lastMicIndex = micIndex;
    }
    // A record adopts its language pair once, from the first translation result that names both
    // codes; later results for the same sentence do not alter it.
    if (!srcLang.empty() && !dstLang.empty() && record.srcLangCode.empty() && record.dstLangCode.empty()) {
        if (srcLang != s.lastRecordSrcLangCode || dstLang != s.lastRecordDstLangCode) {
            s.isLanguagePairChanged = true;
            s.lastRecordSrcLangCode = srcLang;
            s.lastRecordDstLangCode = dstLang;
        }
        record.srcLangCode = srcLang;
        record.dstLangCode = dstLang;
    }
    // The flags stay up until the record is queued, so each further translation result rebuilds
    // the title, and the last one built is the one written.
    if (s.createNew || s.isAudioTypeChanged || s.isLanguagePairChanged || s.isMicIndexChange) {
        record.title = buildTitle(srcLang, dstLang, micIndex);
        record.titleFlag = true;
    }
    if (isFinal) {
        record.text = text;
        record.translation = translation;
        record.pendingText.clear();
        record.pendingTranslation.clear();
        // flushSave locks recordMutex itself, so it must be released here to avoid a deadlock.
        lock.unlock();
        flushSave();
        return;
    }
    record.pendingTranslation = translation;
}

// Also completes a sentence cut off midway: pending parts are joined to the final ones, so text
// "A" with pending text "b" is saved as "Ab". The record is copied out first and trimmed without
// the lock.
void RecordSave::flushSave() {
    ZENTLOG::logINFO(kTag, "flushSave");
    RecordState& s = state();
    std::unique_lock<std::mutex> lock(s.recordMutex);
    if (s.uncertainRecords.empty()) {
        ZENTLOG::logINFO(kTag, "uncertainRecords empty");
        return;
    }
    TranslationRecord record = s.uncertainRecords.back();
    s.uncertainRecords.clear();
    lock.unlock();

    record.text += record.pendingText;
    record.translation += record.pendingTranslation;
    removeFirstPunctAndBlank(record.text);
    removeFirstPunctAndBlank(record.translation);
    // A sentence lacking its text or its translation is dropped. The change flags are not cleared
    // on this path, so the next saved record still gets the title.
    if ((record.text.empty() && record.pendingText.empty()) ||
        (record.translation.empty() && record.pendingTranslation.empty())) {
        ZENTLOG::logINFO(kTag, "record has empty result not save, record:%s-- %s -- %s -- %s",
                         record.text.c_str(), record.pendingText.c_str(), record.translation.c_str(),
                         record.pendingTranslation.c_str());
        return;
    }
    record.text += "\n";
    record.translation += "\n\n";

    lock.lock();
    // The path is read now, not when the record was begun, and travels with the record from here
    // on.
    if (!s.writerOff) s.mWorkQueue.push_back({{s.lastWriteFilePath, record}});
    clearChangeFlags(s);
    s.uncertainRecords.clear();
    s.workCv.notify_one();
}

// Only stores display names. Whether the pair changed is decided in storageResult, from the codes
// that arrive with the results.
void RecordSave::inquireClientLanguagePair(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                           std::string& dstName) {
    ZENTLOG::logINFO(kTag, "inquireClientLanguage:%s -- %s", srcCode.c_str(), dstCode.c_str());
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    s.langMap[srcCode] = srcName;
    s.langMap[dstCode] = dstName;
}

void RecordSave::onClientUpdateLanguagePair(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                            std::string& dstName) {
    ZENTLOG::logINFO(kTag, "UpdateLanguagePair,newSrc:%s,newdst:%s", srcCode.c_str(), dstCode.c_str());
    // The open sentence is closed before the new names are stored. This has to precede the lock
    // below, since flushSave takes the same mutex.
    flushSave();
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    s.langMap[srcCode] = srcName;
    s.langMap[dstCode] = dstName;
}

// Raises no change flag, unlike onClientUpdateAudioSource, so setting the source this way does not
// itself bring a new title.
void RecordSave::inquireClientAudioSource(int source) {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    ZENTLOG::logINFO(kTag, "inquireClientAudioSource:%d", s.audioSource);
    s.audioSource = source;
}

void RecordSave::onClientUpdateAudioSource(int source) {
    ZENTLOG::logINFO(kTag, "UpdateAudioSource:%d", source);
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    s.isAudioTypeChanged = source != s.audioSource;
    s.audioSource = source;
}

namespace {

// Appends the records of one transcript, whole or not at all.
void writeRecords(RecordState& s, const std::string& path,
                  const std::vector<const TranslationRecord*>& records, bool makeFolders) {
    // A title lost in an earlier failed write to this same file is put before the first record
    // here, unless that record has its own.
    std::string title = s.lostTitlePath == path ? s.lostTitle : std::string();
    std::string bytes, lastTitle;
    // Records A (title T1), B (none) and C (title T2) become T1 A B T2 C, with T2 kept in
    // lastTitle. If the write fails, the next untitled record for this file starts with T2.
    for (const TranslationRecord* record : records) {
        if (record->titleFlag) {
            title = record->title;
        } else if (title.empty()) {
            bytes += record->text;
            bytes += record->translation;
            continue;
        }
        bytes += title;
        lastTitle = title;
        title.clear();
        bytes += record->text;
        bytes += record->translation;
    }
    // The whole batch goes out in one append, and only if the file could be opened.
    int error = s.file.use(path, makeFolders);
    if (error == 0) error = s.file.append(bytes.data(), bytes.size());
    if (error != 0) {
        s.health.failed(s.file.path(), error);
        // Whatever follows in this file belongs under the last title that was lost.
        if (!lastTitle.empty()) {
            s.lostTitle = lastTitle;
            s.lostTitlePath = path;
        }
        return;
    }
    s.health.succeeded(s.file.path());
    s.lostTitle.clear();
    s.lostTitlePath.clear();
}

}  // namespace

// Outside of exit it takes one entry per round and then pauses 100 ms, so a backlog drains at no
// more than about ten records a second.
void RecordSave::writeToFile() {
    RecordState& s = state();
    for (;;) {
        std::deque<std::map<std::string, TranslationRecord>> entries;
        bool exiting;
        {
            std::unique_lock<std::mutex> lock(s.recordMutex);
            // Reporting idle happens under the lock at the top of each round, after the previous
            // round's writes are finished.
            s.writerBusy = false;
            s.idleCv.notify_all();
            s.workCv.wait(lock, [&s] { return !s.mWorkQueue.empty(); });
            exiting = s.exiting;
            if (exiting) {
                entries.swap(s.mWorkQueue);
            } else {
                entries.push_back(std::move(s.mWorkQueue.front()));
                s.mWorkQueue.pop_front();
            }
            // Set under the same lock that took the entries, so a waiter never sees an empty queue
            // and an idle writer while a record is still unwritten.
            s.writerBusy = true;
        }
        // Records that follow one another into the same file are appended together.
        std::string path;
        // These point into entries, which must stay unchanged until the last writeRecords call of
        // the round.
        std::vector<const TranslationRecord*> records;
        for (const auto& entry : entries) {
            for (const auto& [entryPath, record] : entry) {
                if (record.status != TranslationRecord::kStatusToWrite || entryPath.empty()) continue;
                // A change of path closes the group: entries for files A, A, B make two writes,
                // the second after the loop.
                if (entryPath != path && !records.empty()) {
                    writeRecords(s, path, records, !exiting);
                    records.clear();
                }
                path = entryPath;
                records.push_back(&record);
            }
        }
        if (!records.empty()) writeRecords(s, path, records, !exiting);
        std::unique_lock<std::mutex> lock(s.recordMutex);
        // Newly queued records do not shorten this pause; only the exit flag does. The writer
        // still counts as busy during it.
        s.workCv.wait_for(lock, kWriterPause, [&s] { return s.exiting; });
    }
}

// The wait includes the writer's pause after its last write, so a timeout should exceed 100 ms.
bool RecordSave::waitWriterIdleForTest(std::chrono::milliseconds timeout) {
    RecordState& s = state();
    std::unique_lock<std::mutex> lock(s.recordMutex);
    return s.idleCv.wait_for(lock, timeout, [&s] { return s.mWorkQueue.empty() && !s.writerBusy; });
}

std::string RecordSave::currentFilePathForTest() {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    return s.lastWriteFilePath;
}

// An entry that the writer has already taken is still written, and its open file and any lost
// title are kept.
void RecordSave::clearStateForTest() {
    RecordState& s = state();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    s.recordSaveDir.clear();
    s.lastWriteFilePath.clear();
    s.mCurAppId.clear();
    s.uncertainRecords.clear();
    s.mWorkQueue.clear();
    s.langMap.clear();
    s.lastRecordSrcLangCode.clear();
    s.lastRecordDstLangCode.clear();
    s.lastMicIndex = 1;
    s.audioSource = -1;
    clearChangeFlags(s);
}
