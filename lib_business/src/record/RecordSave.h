// The session history as text: recognition and translation results are folded into one record per
// sentence, and a writer thread appends each completed record (with a title block when the
// language pair, the sound source or the microphone changed) to the current transcript file.
//
// Threads: the session core calls every function on the device link's receive thread; the writer
// (writeToFile) runs on a thread of its own. recordMutex guards the record being built, the writer
// queue, the change flags, the current transcript path, the language names, the last language pair,
// the microphone index, the audio source, the writer's start and the flag that the process is
// ending (the writer then writes every queued record at once). Two fields are not guarded and
// belong to the receive thread alone, which reads and writes them without the lock:
//   - mCurAppId, the device app id (set by onClientUpdateAppId, read for the file name);
//   - recordSaveDir, the History folder (set once by the first creatNewFile, read for file names).
// The writer reads neither: each queued record carries its own path. Tests clear them through
// clearStateForTest while no session call runs.
#pragma once

#include <chrono>
#include <string>

struct TranslationRecord {
    // Every record is made with this status; the writer writes only records that carry it.
    static constexpr int kStatusToWrite = 2;

    std::string title;
    std::string text;
    std::string translation;
    std::string pendingText;
    std::string pendingTranslation;
    std::string srcLangCode;
    std::string dstLangCode;
    bool titleFlag = false;
    int status = kStatusToWrite;
};

class RecordSave {
public:
    static void onClientUpdateAppId(std::string& appId);
    static void creatNewFile();
    static void reset();
    static void storageResult(std::string text, std::string translation, bool isIat, bool isFinal,
                              std::string srcLang, std::string dstLang, int micIndex);
    static void flushSave();
    static void inquireClientLanguagePair(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                          std::string& dstName);
    static void onClientUpdateLanguagePair(std::string& srcCode, std::string& dstCode, std::string& srcName,
                                           std::string& dstName);
    static void inquireClientAudioSource(int source);
    static void onClientUpdateAudioSource(int source);

    static std::string getRecordFilePath();
    static std::string buildAudioSourceTitle(int source, int micIndex);
    static std::string buildTitle(std::string& srcCode, std::string& dstCode, int micIndex);
    static std::string buildLanguageTitle(std::string& a, std::string& b);
    static bool isNeedWriteTitle();
    static void resetOnce();
    // Drops the leading punctuation and blanks of a UTF-8 text (a text of two characters or fewer
    // is emptied when it starts with punctuation).
    static void removeFirstPunctAndBlank(std::string& text);

    // Seams for tests.
    // Waits until every queued record has been written; false on timeout.
    static bool waitWriterIdleForTest(std::chrono::milliseconds timeout);
    // The current transcript file (empty when none).
    static std::string currentFilePathForTest();
    // Forgets all state (not the writer thread), as a fresh process would have it.
    static void clearStateForTest();

private:
    static void writeToFile();
};
