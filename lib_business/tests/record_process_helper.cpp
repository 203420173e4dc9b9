// A host of the two history writers in a process of its own, for the tests about processes: what
// a process still writes when it ends, and hosts that write in the same minute.
//
//   record_process_helper flood RECORDS AUDIO_MS END
//       records AUDIO_MS of a tone, completes RECORDS sentences ("S<i>." / "译<i>。"), prints
//       "queued" and ends at once: END "exit" calls exit(0), "return" returns from main,
//       "sigterm" and "sigint" wait for that signal, which the host's own handler notes, and then
//       return from main.
//   record_process_helper hold MARK
//       records a second of a tone and the sentence "MARK 1.", prints "ready" once both are in
//       their files, waits until its standard input closes, then records another second and
//       "MARK 2.", ends the recording and returns from main.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "AudioSaveManager.h"
#include "RecordSave.h"

namespace {

// The host's handler only notes the signal: a byte into a pipe that main waits on, whichever of
// the process's threads the signal was delivered to.
int signalPipe[2] = {-1, -1};

void noteSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}

void recordTone(int milliseconds) {
    const size_t samples = static_cast<size_t>(milliseconds) * 16;
    std::string pcm(samples * 2, '\0');
    for (size_t n = 0; n < samples; ++n) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(n) / 16000));
        std::memcpy(&pcm[2 * n], &v, 2);
    }
    for (size_t off = 0; off < pcm.size(); off += 640) {
        const size_t n = std::min<size_t>(640, pcm.size() - off);
        AudioSaveManager::getInstance()->saveAudio(pcm.data() + off, static_cast<int>(n), 2);
    }
}

void sentence(const std::string& text, const std::string& translation) {
    RecordSave::storageResult(text, translation, false, true, "en", "zh", 1);
}

void beginSession() {
    std::string appId = "ZWKYSPE7", en = "en", zh = "zh", enName = "英语", zhName = "中文";
    RecordSave::onClientUpdateAppId(appId);
    RecordSave::inquireClientLanguagePair(en, zh, enName, zhName);
    AudioSaveManager* saver = AudioSaveManager::getInstance();
    saver->init();
    saver->onClientUpdateAppId(appId);
    saver->onClientUpdateAudioType(2);
    saver->prepared();
    saver->start();
}

int usage() {
    fprintf(stderr,
            "usage: record_process_helper flood RECORDS AUDIO_MS exit|return|sigterm|sigint\n"
            "       record_process_helper hold MARK\n");
    return 2;
}

int flood(int records, int audioMs, const std::string& end) {
    int signalNumber = 0;
    if (end == "sigterm") signalNumber = SIGTERM;
    if (end == "sigint") signalNumber = SIGINT;
    if (signalNumber == 0 && end != "exit" && end != "return") return usage();
    if (signalNumber != 0) {
        if (pipe2(signalPipe, O_CLOEXEC) != 0) return 1;
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
    beginSession();
    recordTone(audioMs);
    for (int i = 0; i < records; ++i)
        sentence("S" + std::to_string(i) + ".", "译" + std::to_string(i) + "。");
    printf("queued\n");
    fflush(stdout);
    if (end == "exit") exit(0);
    if (signalNumber != 0) {
        char byte;
        while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int hold(const std::string& mark) {
    using namespace std::chrono_literals;
    beginSession();
    recordTone(1000);
    sentence(mark + " 1.", mark + " 一。");
    if (!RecordSave::waitWriterIdleForTest(20s) || !AudioSaveManager::getInstance()->waitUntilIdle(20s)) {
        fprintf(stderr, "the first writes did not finish\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (int c; (c = getchar()) != EOF;) {
    }
    recordTone(1000);
    sentence(mark + " 2.", mark + " 二。");
    AudioSaveManager::getInstance()->end();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "flood")
        return flood(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 3 && std::string(argv[1]) == "hold") return hold(argv[2]);
    return usage();
}
