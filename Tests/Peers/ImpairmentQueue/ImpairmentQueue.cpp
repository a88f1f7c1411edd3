#include "ImpairmentQueue.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

extern "C"
{
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace qelpeer
{

namespace
{

// Held packets leave in order of due time.
bool Later(const auto& x, const auto& y)
{
    return x.due > y.due;
}

// Packets the kernel keeps queued before it lets them pass (fail open):
// at video rates a few hundred are held within 70 ms.
constexpr uint32_t kQueueLength = 8192;

} // namespace

ImpairmentQueue::ImpairmentQueue(uint64_t seed) : random_(seed) {}

ImpairmentQueue::~ImpairmentQueue()
{
    Stop();
}

void ImpairmentQueue::SetImpairment(const Impairment& impairment)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impairment_ = impairment;
}

bool ImpairmentQueue::Start(uint16_t number)
{
    if (thread_.joinable())
        return false;
    handle_ = nfq_open();
    if (handle_ == nullptr)
        return false;
    queue_ = nfq_create_queue(handle_, number, &ImpairmentQueue::OnPacket, this);
    // Only the packet's id is needed: no payload is copied.
    if (queue_ == nullptr || nfq_set_mode(queue_, NFQNL_COPY_META, 0) < 0)
    {
        Stop();
        return false;
    }
    nfq_set_queue_maxlen(queue_, kQueueLength);
    // A full queue lets packets pass rather than losing more than asked.
    nfq_set_queue_flags(queue_, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    nfnl_rcvbufsiz(nfq_nfnlh(handle_), 8 << 20);
    fd_ = nfq_fd(handle_);
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void ImpairmentQueue::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (queue_ != nullptr)
    {
        Release(0, true);
        nfq_destroy_queue(queue_);
        queue_ = nullptr;
    }
    if (handle_ != nullptr)
    {
        nfq_close(handle_);
        handle_ = nullptr;
    }
    fd_ = -1;
}

int ImpairmentQueue::OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self)
{
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header != nullptr)
        static_cast<ImpairmentQueue*>(self)->Queued(ntohl(header->packet_id));
    return 0;
}

void ImpairmentQueue::Queued(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Two draws for every packet, whatever the settings: one seed gives one
    // sequence of fates.
    const uint64_t dropDraw = random_();
    const uint64_t jitterDraw = random_();
    if (dropDraw % 100 < impairment_.dropPercent)
    {
        nfq_set_verdict(queue_, id, NF_DROP, 0, nullptr);
        ++dropped_;
        return;
    }
    QelTime due = QelTimeGetCurrentMonotonicTime() + impairment_.delay;
    if (impairment_.jitter > 0)
        due += static_cast<QelTime>(jitterDraw % static_cast<uint64_t>(impairment_.jitter + 1));
    held_.push_back({due, id});
    std::push_heap(held_.begin(), held_.end(), [](auto& x, auto& y) { return Later(x, y); });
}

void ImpairmentQueue::Release(QelTime now, bool all)
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!held_.empty() && (all || held_.front().due <= now))
    {
        std::pop_heap(held_.begin(), held_.end(), [](auto& x, auto& y) { return Later(x, y); });
        nfq_set_verdict(queue_, held_.back().id, NF_ACCEPT, 0, nullptr);
        held_.pop_back();
        ++accepted_;
    }
}

void ImpairmentQueue::Loop()
{
    alignas(8) char buffer[65536];
    while (!stop_)
    {
        QelTime wait = QelTimeMsecs(5);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!held_.empty())
                wait = std::clamp<QelTime>(held_.front().due - QelTimeGetCurrentMonotonicTime(), 0,
                                           wait);
        }
        pollfd fds{fd_, POLLIN, 0};
        const timespec timeout{0, static_cast<long>(wait)};
        if (ppoll(&fds, 1, &timeout, nullptr) > 0)
        {
            for (;;)
            {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    nfq_handle_packet(handle_, buffer, static_cast<int>(n));
                // ENOBUFS: the kernel could not deliver some notifications;
                // with fail-open those packets passed. Go on reading.
                else if (n < 0 && errno == ENOBUFS)
                    continue;
                else
                    break;
            }
        }
        Release(QelTimeGetCurrentMonotonicTime(), false);
    }
}

} // namespace qelpeer
