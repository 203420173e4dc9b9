// The exported pipe interface and the daemon that connects, keeps the heartbeat and reconnects.
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/qpThread.h"
#include "common/utz.h"
#include "link_internal.h"
#include "logger/logger.h"

namespace hidlink {

PipeState& pipeState() {
    // Never destroyed: a detached daemon may still run while the process exits.
    static PipeState* state = new PipeState();
    return *state;
}

namespace {

// Start and end of daemons: only one runs the cycle at a time, also when setup follows giveup
// before the previous daemon has finished.
// No lock is held while a daemon runs its cycles (its event callback may call back into the link):
// a new daemon waits on the condition until the previous one has ended.
struct DaemonControl {
    std::mutex lock;           // guards the two fields below and isHidPipeWannaOpen changes
    bool loopRunning = false;  // a daemon is (or is about to be) in its loop
    bool alive = false;        // a daemon has begun and not yet ended
    std::condition_variable ended;
};
DaemonControl& daemonControl() {
    static DaemonControl* control = new DaemonControl();
    return *control;
}

void notify(int eventId) {
    if (hid_pipe_event_cb_t cb = pipeState().hidPipeOnEventNotify.load()) cb(eventId);
}

void failedOpen() {
    PipeState& s = pipeState();
    hidLog("HID设备打开失败");
    if (s.hidPipeOnEventNotify.load() && s.isHidPipeWannaOpen.load()) {
        bool plugged = hid_device_is_plugin();
        hidLog("设备插入状态: %s", plugged ? "已插入" : "未插入");
        notify(plugged ? HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT
                       : HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT);
        hidLog("已通知应用层连接失败，事件ID: %s", plugged ? "HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT"
                                                           : "HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT");
    }
}

void connectedCycle() {
    PipeState& s = pipeState();
    if (linkNow() - s.hidPipeLastSendAliveTimestamp.load() > kHeartbeatMs) {
        std::string text = utz::getCurrLongUtcTimeStr();
        hidLog("发送心跳帧，当前时间: %s", text.c_str());
        int rc = send_notification_message(HID_PIPE_MSG_TYPE_ALIVE, text.c_str(),
                                           static_cast<int>(text.size()) + 1, &hidService);
        if (rc != 0) hidLog("心跳帧发送失败，返回值: %d", rc);
        s.hidPipeLastSendAliveTimestamp.store(linkNow());
    }
    uint32_t sinceData = linkNow() - s.gLastRecvProtocolDataTimestamp.load();
    if (!s.notifiedOppositeMiss.load() && sinceData > kPeerMissingMs) {
        hidLog("对端超时未响应，已经 %d ms 未收到心跳", static_cast<int>(sinceData));
        if (s.hidPipeOnEventNotify.load()) {
            notify(HID_PIPE_EVENT_ID_OPPOSITE_MISS);
            hidLog("已通知应用层对端离线(HID_PIPE_EVENT_ID_OPPOSITE_MISS)");
        }
        s.notifiedOppositeMiss.store(true);
        s.notifiedOppositeReady.store(false);
    }
    if (!s.notifiedOppositeReady.load()) {
        sinceData = linkNow() - s.gLastRecvProtocolDataTimestamp.load();
        if (sinceData < kPeerMissingMs) {
            hidLog("对端在线，最近一次心跳距离现在: %d ms", static_cast<int>(sinceData));
            if (s.hidPipeOnEventNotify.load()) {
                notify(HID_PIPE_EVENT_ID_OPPOSITE_READY);
                hidLog("已通知应用层对端在线(HID_PIPE_EVENT_ID_OPPOSITE_READY)");
            }
            s.notifiedOppositeReady.store(true);
            s.notifiedOppositeMiss.store(false);
        } else if (linkNow() - s.hidPipeCoreRecvDataLogTimestamp.load() > kRecvStatusLogMs) {
            hidLog("HID核心层接收状态: %s, 最近接收时间: %dms前", hid_core_isRecving() ? "接收中" : "未接收",
                   static_cast<int>(linkNow() - gLastRecvCoreDataTimestamp.load()));
            s.hidPipeCoreRecvDataLogTimestamp.store(linkNow());
        }
    }
    uint32_t before = linkNow();
    linkSleep(kCyclePauseMs);
    if (linkNow() - before > kBusySleepMs) hidLog("警告: qpThread_sleep(50) 超过1000ms，系统可能很忙");
}

// The close after a lost connection reports each joined thread; the close at giveup does not.
void joinThreads(thread_manager_t* tm, bool report) {
    if (tm->sendStarted) {
        pthread_join(tm->sendThread, nullptr);
        tm->sendStarted = false;
        if (report) hidLog("发送线程已结束");
    }
    if (tm->recvStarted) {
        pthread_join(tm->recvThread, nullptr);
        tm->recvStarted = false;
        if (report) hidLog("接收线程已结束");
    }
}

}  // namespace

void daemonCycle() {
    PipeState& s = pipeState();
    thread_manager_t* tm = hidService.threadManager.load();
    if (tm && tm->running.load() != 0) {
        connectedCycle();
        return;
    }
    if (tm) {
        hidLog("HID读写线程需要关闭，准备等待线程结束");
        joinThreads(tm, true);
        isHidPipeWorking.store(false);
        zentrok_hid_close();
        hidLog("HID设备已关闭");
        hidService.threadManager.store(nullptr);
        delete tm;
    }
    hidLog("准备创建和初始化线程管理器");
    tm = new thread_manager_t{};
    hidService.threadManager.store(tm);
    s.notifiedOppositeMiss.store(false);
    s.notifiedOppositeReady.store(false);
    // No message yet: the last one counts as long ago (a plain 0 would look recent when the
    // monotonic clock is young or has just wrapped).
    s.hidPipeLastRecvAliveTimestamp.store(linkNow() - kNeverMs);
    s.gLastRecvProtocolDataTimestamp.store(linkNow() - kNeverMs);
    hidLog("状态标志已重置");
    hidLog("尝试打开HID设备 (VID=0x%x, PID=0x%x)", kLinkVendorId, kLinkProductId);
    bool opened = zentrok_hid_open(kLinkVendorId, kLinkProductId);
    isHidPipeWorking.store(opened);
    if (opened) {
        s.hidPipeLastSendAliveTimestamp.store(linkNow());
        hidLog("HID设备打开成功，初始化协议处理");
        int rc =
            protocol_proc_init(send_to_usb_device, recv_from_usb_device, business_proc_cb, parse_error_cb);
        hidLog("协议处理初始化结果: %d", rc);
        if (rc == 0) {
            if (s.hidPipeOnEventNotify.load()) {
                notify(HID_PIPE_EVENT_ID_CONNECTED);
                hidLog("已通知应用层连接成功(HID_PIPE_EVENT_ID_CONNECTED)");
            }
        } else {
            // The service could not run: the open counts as failed and the next cycle closes.
            tm->running.store(0);
            isHidPipeWorking.store(false);
            failedOpen();
        }
    } else {
        failedOpen();
    }
    hidLog("守护线程休眠500ms");
    linkSleep(kConnectPauseMs);
}

void daemonExit() {
    thread_manager_t* tm = hidService.threadManager.load();
    if (tm) {
        hidLog("关闭HID读写线程");
        tm->running.store(0);
        joinThreads(tm, false);
    }
    isHidPipeWorking.store(false);
    hidLog("关闭HID设备");
    zentrok_hid_close();
    if (tm) {
        hidLog("释放线程管理器");
        hidService.threadManager.store(nullptr);
        delete tm;
    }
    hidLog("守护线程结束");
}

bool daemonIdle() {
    DaemonControl& control = daemonControl();
    std::lock_guard<std::mutex> g(control.lock);
    return !control.loopRunning && !control.alive;
}

}  // namespace hidlink

using hidlink::pipeState;

extern "C" {

void hid_pipe_setCallbackReadBin(hid_pipe_read_bin_cb_t cb) {
    pipeState().hidPipeOnReadBin.store(cb);
    hidLog("设置二进制读取回调函数: %s", cb ? "成功" : "失败(NULL)");
}

void hid_pipe_setCallbackReadStr(hid_pipe_read_text_cb_t cb) {
    pipeState().hidPipeOnReadStr.store(cb);
    hidLog("设置字符串读取回调函数: %s", cb ? "成功" : "失败(NULL)");
}

void hid_pipe_setCallbackReadCmd(hid_pipe_read_text_cb_t cb) {
    pipeState().hidPipeOnReadCmd.store(cb);
    hidLog("设置命令读取回调函数: %s", cb ? "成功" : "失败(NULL)");
}

void hid_pipe_setCallbackEventNotify(hid_pipe_event_cb_t cb) {
    pipeState().hidPipeOnEventNotify.store(cb);
    hidLog("设置事件通知回调函数: %s", cb ? "成功" : "失败(NULL)");
}

void* hid_pipe_daemon(void*) {
    hidlink::DaemonControl& control = hidlink::daemonControl();
    {
        std::unique_lock<std::mutex> g(control.lock);
        control.ended.wait(g, [&] { return !control.alive; });
        control.alive = true;
    }
    hidLog("HID管道守护线程启动");
    for (;;) {
        {
            std::lock_guard<std::mutex> g(control.lock);
            if (!pipeState().isHidPipeWannaOpen.load()) {
                control.loopRunning = false;
                break;
            }
        }
        hidlink::daemonCycle();
    }
    hidlink::daemonExit();
    {
        std::lock_guard<std::mutex> g(control.lock);
        control.alive = false;
    }
    control.ended.notify_all();
    return nullptr;
}

void hid_pipe_setup(void) {
    hidLog("设置HID管道");
    hidlink::DaemonControl& control = hidlink::daemonControl();
    std::lock_guard<std::mutex> g(control.lock);
    if (pipeState().isHidPipeWannaOpen.load()) {
        hidLog("HID管道已经设置，忽略此调用");
        return;
    }
    pipeState().isHidPipeWannaOpen.store(true);
    if (control.loopRunning) return;  // the previous daemon has not left its loop: it carries on
    hidLog("启动HID管道守护线程");
    control.loopRunning = true;
    pthread_t t = qpThread_Go(hid_pipe_daemon, nullptr, true);
    if (t == pthread_t{}) control.loopRunning = false;
}

void hid_pipe_giveup(void) {
    hidLog("放弃HID管道连接");
    hidlink::DaemonControl& control = hidlink::daemonControl();
    std::lock_guard<std::mutex> g(control.lock);
    pipeState().isHidPipeWannaOpen.store(false);
}

bool hid_pipe_isWorking(void) {
    bool working = isHidPipeWorking.load() && pipeState().isHidPipeWannaOpen.load();
    hidLog("检查HID管道是否工作: %s", working ? "工作中" : "未工作");
    return working;
}

bool hid_opposite_isWorking(void) {
    bool pipe = isHidPipeWorking.load() && pipeState().isHidPipeWannaOpen.load();
    uint32_t since = hidlink::linkNow() - pipeState().gLastRecvProtocolDataTimestamp.load();
    bool working = pipe && since < kPeerMissingMs;
    hidLog("检查对端是否工作: %s, HID状态: %s, 上次心跳: %dms前", working ? "工作中" : "未工作",
           pipe ? "连接" : "断开", static_cast<int>(since));
    return working;
}

void hid_pipe_writeBin(const char* data, int length) {
    bool working = isHidPipeWorking.load();
    bool wanna = pipeState().isHidPipeWannaOpen.load();
    if (!working || !wanna) {
        hidLog("发送二进制数据失败，HID管道未工作, isHidPipeWorking=%d, isHidPipeWannaOpen=%d",
               working ? 1 : 0, wanna ? 1 : 0);
        return;
    }
    hidLog("发送二进制数据，大小: %d字节", length);
    int rc = send_notification_message(HID_PIPE_MSG_TYPE_BIN, data, length, &hidService);
    hidLog("二进制数据发送结果: %d", rc);
}

void hid_pipe_writeConstCharPointer(const char* text, int type) {
    bool working = isHidPipeWorking.load();
    bool wanna = pipeState().isHidPipeWannaOpen.load();
    if (!working || !wanna) {
        hidLog("发送字符串失败，HID管道未工作, isHidPipeWorking=%d, isHidPipeWannaOpen=%d", working ? 1 : 0,
               wanna ? 1 : 0);
        return;
    }
    // A null text goes out as the empty text: just its terminator.
    const char* t = text ? text : "";
    int len = static_cast<int>(strlen(t));
    hidLog("发送字符串，类型: %d, 长度: %d, 内容: %s", type, len, t);
    int rc = send_notification_message(static_cast<uint8_t>(type), t, len + 1, &hidService);
    hidLog("字符串发送结果: %d", rc);
}

void hid_pipe_writeStr(const char* text) { hid_pipe_writeConstCharPointer(text, HID_PIPE_MSG_TYPE_STR); }
void hid_pipe_writeCmd(const char* text) { hid_pipe_writeConstCharPointer(text, HID_PIPE_MSG_TYPE_CMD); }

void hid_pipe_on_recv_alive_msg(const char* data, int length) {
    pipeState().hidPipeLastRecvAliveTimestamp.store(hidlink::linkNow());
    hidLog("收到心跳消息，内容: %s, 大小: %d字节", data ? data : "", length);
}

bool hid_core_isRecving(void) {
    return hidlink::linkNow() - gLastRecvCoreDataTimestamp.load() < kPeerMissingMs;
}

bool isUsbDevicePlugin(void) {
    hidLog("枚举USB设备 (VID=0x%x, PID=0x%x)", kLinkVendorId, kLinkProductId);
    const hidlink::HidBackend& hid = hidlink::hidBackend();
    hid_device_info* devs = hid.enumerate(kLinkVendorId, kLinkProductId);
    int count = 0;
    for (hid_device_info* cur = devs; cur; cur = cur->next) {
        ++count;
        hidLog("找到设备 #%d: VID=0x%x, PID=0x%x, 路径=%s", count, cur->vendor_id, cur->product_id,
               cur->path ? cur->path : "");
    }
    hid.freeEnumeration(devs);
    if (count > 0)
        hidLog("共找到 %d 个USB设备", count);
    else
        hidLog("未找到USB设备");
    return count > 0;
}

bool hid_device_is_plugin(void) {
    bool plugged = isUsbDevicePlugin();
    hidLog("检查设备是否插入: %s", plugged ? "已插入" : "未插入");
    return plugged;
}

void zentrok_hid_close(void) {
    if (pipeState().hidPipeOnEventNotify.load()) {
        hidlink::notify(hid_device_is_plugin() ? HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT
                                               : HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT);
    }
    _winusb_hid_close();
}

void onRecvProtocolData(void) { pipeState().gLastRecvProtocolDataTimestamp.store(hidlink::linkNow()); }

int business_proc_cb(protocol_message_t message) {
    hidlink::PipeState& s = pipeState();
    switch (message.type) {
        case HID_PIPE_MSG_TYPE_BIN:
        case HID_PIPE_MSG_TYPE_TTS_AUDIO:
            onRecvProtocolData();
            if (hid_pipe_read_bin_cb_t cb = s.hidPipeOnReadBin.load())
                cb(message.data, message.length, message.type);
            return 0;
        case HID_PIPE_MSG_TYPE_STR:
            onRecvProtocolData();
            if (hid_pipe_read_text_cb_t cb = s.hidPipeOnReadStr.load()) cb(message.data);
            return 0;
        case HID_PIPE_MSG_TYPE_CMD:
            onRecvProtocolData();
            if (hid_pipe_read_text_cb_t cb = s.hidPipeOnReadCmd.load()) cb(message.data);
            return 0;
        case HID_PIPE_MSG_TYPE_ALIVE:
            onRecvProtocolData();
            hid_pipe_on_recv_alive_msg(message.data, message.length);
            return 0;
        default:
            return -2;
    }
}

namespace {
void* launchCallbackThread(void* arg) {
    launch_callback(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}
}  // namespace

void hid_pipe_test_5s5time_callback(void) {
    hidLog("测试5秒5次回调");
    qpThread_Go(launchCallbackThread, reinterpret_cast<void*>(static_cast<intptr_t>(5000)), true);
}

void launch_callback(int durationMs) {
    hidLog("启动回调测试，持续时间: %dms", durationMs);
    uint32_t start = hidlink::linkNow();
    uint32_t elapsed = 0;
    while (elapsed < static_cast<uint32_t>(durationMs > 0 ? durationMs : 0)) {
        hidlink::linkSleep(kCallbackTickMs);
        elapsed = hidlink::linkNow() - start;
        if (elapsed < static_cast<uint32_t>(durationMs))
            hidLog("回调测试运行中，已用时间: %dms", static_cast<int>(elapsed));
    }
    hidLog("回调测试结束，总用时: %dms", static_cast<int>(elapsed));
}

}  // extern "C"
