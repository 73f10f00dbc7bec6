// A device delivery in flight when the runtime goes: the runtime's end waits for it a
// little, and a delivery that outlasts the wait never reaches the loop that is gone
// (AddressSanitizer would report the use after free).
#include "printer/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace korvel::printer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A terminal whose far side reads nothing: a USB printer that takes no byte.
class StalledDevice {
public:
    StalledDevice() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) m_path = ::ptsname(m_master);
    }
    ~StalledDevice() {
        if (m_master >= 0) ::close(m_master);
    }
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    std::string m_path;
};

TEST(DeviceDelivery, AJobInFlightWhenTheRuntimeGoesNeverReachesTheGoneLoop) {
    struct Case {
        std::chrono::milliseconds write_progress;  // when the stalled job ends with its time-out
        bool waited_for;                           // within the runtime's wait at its end
    };
    const Case cases[] = {{300ms, true}, {2500ms, false}};
    for (const auto& c : cases) {
        StalledDevice device;
        ASSERT_FALSE(device.path().empty());
        PrinterTarget target{ConnectionType::usb, device.path(), {}};
        Timeouts timeouts;
        timeouts.write_progress = c.write_progress;
        auto resumed = std::make_shared<std::atomic<bool>>(false);
        Clock::time_point gone;
        const auto started = Clock::now();
        {
            Runtime runtime(1, 1);
            runtime.spawn([](PrinterTarget target, Timeouts timeouts, auto resumed) -> Task<void> {
                auto delivering = deliver_to_device(target, std::string(1 << 20, 'x'), false, timeouts);
                co_await std::move(delivering);
                *resumed = true;
            }(target, timeouts, resumed));
            std::this_thread::sleep_for(100ms);
        }
        gone = Clock::now();
        // The job ends with its time-out meanwhile, or after the runtime's end stopped waiting.
        std::this_thread::sleep_until(started + c.write_progress + 700ms);
        EXPECT_FALSE(*resumed) << c.write_progress.count();
        if (c.waited_for) {
            EXPECT_GE(gone - started, c.write_progress) << "the runtime's end waited for the job";
        } else {
            EXPECT_LT(gone - started, c.write_progress) << "the wait is bounded";
        }
    }
}

}  // namespace
}  // namespace korvel::printer
