// Devices on Windows: COM ports through the communications API, and printers installed
// in Windows through the spooler, given raw bytes in the data type their driver takes and
// followed in the spooler until the job has printed, failed or been deleted.
#include "printer/device.hpp"

#include "printer/log_target.hpp"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace korvel::printer {
namespace {

using Clock = std::chrono::steady_clock;

// PRINTER_DRIVER_XPS of DRIVER_INFO_8's attributes, which mingw-w64's headers lack.
constexpr DWORD k_driver_xps = 0x00000002;

std::wstring to_wide(std::string_view text) {
    // MultiByteToWideChar treats a source length of zero as an error, so empty text is answered
    // before the call.
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The source length is passed explicitly, so n counts no terminator and the string is exactly
    // as long as its text.
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string to_utf8(const wchar_t* text) {
    if (!text || !*text) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    // With a source length of -1 the size includes the terminator: "COM3" converts to 5 bytes, and
    // the last one is dropped here so that it does not end up inside the std::string.
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// The system's words for an error code, on one line.
std::string win32_message(DWORD code) {
    // FormatMessageW allocates this buffer itself, which is why it gets the pointer's address and
    // why LocalFree must release it once the text is copied. Inserts are ignored because no
    // arguments are passed for them.
    wchar_t* buffer = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? to_utf8(buffer) : std::string();
    if (buffer) ::LocalFree(buffer);
    // System messages end in a full stop and a line break. "Access is denied.\r\n" becomes "Access
    // is denied", so a caller can append its own words, as deliver_to_port does.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // A code without a system message still gives the cashier something to report, such as "error
    // 1234".
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// Owns the port handle, so that each early return of deliver_to_port closes the port. Copying is
// deleted because two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle() {
        if (valid()) ::CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so a plain null test would
    // take a failed open for a good handle.
    bool valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

// Owns a spooler handle, which must be released with ClosePrinter and not with CloseHandle; hence
// a class apart from Handle.
class PrinterHandle {
public:
    PrinterHandle() = default;
    ~PrinterHandle() {
        if (m_h) ::ClosePrinter(m_h);
    }
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    // OpenPrinterW writes the handle through this pointer. A handle already held would be
    // overwritten without being closed, so use one object per open, as the loop in
    // installed_printers does.
    HANDLE* out() { return &m_h; }
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h = nullptr;
};

// COM10 and above are reached only through the device namespace; it serves COM1 too.
std::wstring port_path(const std::string& address) {
    // An address that already carries the device prefix is kept, so the prefix is not doubled;
    // "COM12" becomes \\.\COM12.
    if (address.starts_with("\\\\.\\")) return to_wide(address);
    return L"\\\\.\\" + to_wide(address);
}

// Returns the cause of a failure, or nothing when the port is ready. It starts from the port's
// current state, so DCB fields not assigned here keep the values the driver reported.
std::optional<std::string> set_line(HANDLE port, const SerialLine& line, const Timeouts& timeouts) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) return win32_message(::GetLastError());
    dcb.BaudRate = line.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    // With rts_cts the driver holds output while CTS is off and works RTS itself; otherwise CTS is
    // ignored and RTS simply stays on.
    dcb.fOutxCtsFlow = line.flow == Flow::rts_cts;
    dcb.fRtsControl = line.flow == Flow::rts_cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    // DSR is ignored for output and, below, for input, so a cable that does not carry that signal
    // cannot stall the line.
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = line.flow == Flow::xon_xoff;
    dcb.fInX = line.flow == Flow::xon_xoff;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // If this were set, a line error such as a framing error would stop further reads and writes
    // until ClearCommError was called, which nothing here does.
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(port, &dcb)) return win32_message(::GetLastError());
    // A write call that takes no byte for the limit returns short; a read returns what came
    // within the status wait, or at once with a byte.
    COMMTIMEOUTS limits{};
    // MAXDWORD in both the interval and the multiplier, with a constant above zero, is the
    // documented combination for "return what is there, else wait for the first byte up to the
    // constant". The constant must therefore not be 0, hence the minimum of 1 ms below.
    limits.ReadIntervalTimeout = MAXDWORD;
    limits.ReadTotalTimeoutMultiplier = MAXDWORD;
    limits.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<long long>(1, timeouts.status_answer.count()));
    limits.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.write_progress.count());
    if (!::SetCommTimeouts(port, &limits)) return win32_message(::GetLastError());
    return std::nullopt;
}

// Writes in small pieces, so that the per-call time-out is the time without progress.
std::optional<Delivery> write_port(HANDLE port, std::string_view bytes, std::chrono::milliseconds limit) {
    // At 9600 baud a byte takes 10 bits on the line with its start and stop bit, so a piece of 256
    // lasts about 0.27 s. A larger piece could run into the time-out while the printer is still
    // taking bytes.
    constexpr size_t piece = 256;
    size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD n = 0;
        const DWORD size = static_cast<DWORD>(std::min(piece, bytes.size() - sent));
        if (!::WriteFile(port, bytes.data() + sent, size, &n, nullptr)) {
            return device_write_failure(win32_message(::GetLastError()));
        }
        // A timed-out write still succeeds as a call, with a short count. A count above zero is
        // progress and the loop goes on from there; zero means that the whole limit passed without
        // a byte.
        if (n == 0) return device_write_failure(no_progress_text(limit), true);
        sent += n;
    }
    return std::nullopt;
}

Delivery deliver_to_port(const PrinterTarget& target, std::string_view bytes, bool ask_status,
                         const Timeouts& timeouts) {
    // Share mode 0 opens the port for this program alone, and without the overlapped flag reads
    // and writes block, which write_port and the status loop rely on.
    Handle port(::CreateFileW(port_path(target.address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!port.valid()) {
        // The code is fetched before any other call, since a later system call may replace it.
        const DWORD code = ::GetLastError();
        auto cause = win32_message(code);
        if (code == ERROR_ACCESS_DENIED) cause += ": another program has the port open";
        return device_connect_failure(target.address, cause);
    }
    if (auto failed = set_line(port.get(), target.serial, timeouts)) {
        return device_connect_failure(target.address, "cannot set the serial line: " + *failed);
    }
    ::PurgeComm(port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);

    Delivery delivery;
    if (ask_status) {
        if (auto failed = write_port(port.get(), k_status_query, timeouts.write_progress)) return std::move(*failed);
        StatusAnswers answers;
        const auto deadline = Clock::now() + timeouts.status_answer;
        while (!answers.complete() && Clock::now() < deadline) {
            char buffer[16];
            DWORD n = 0;
            // A read may bring fewer than the three answers, so the loop gathers them across
            // reads. No byte at all means that the wait ran out, and judge_status then works with
            // what has come so far.
            if (!::ReadFile(port.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            answers.take(std::string_view(buffer, n));
        }
        if (auto refused = judge_status(target.address, answers.status, delivery)) return std::move(*refused);
        // Whatever came after the answers is not part of the job.
        ::PurgeComm(port.get(), PURGE_RXCLEAR);
    }
    auto failed = write_port(port.get(), bytes, timeouts.write_progress);
    // The port's output sent down the line.
    if (!failed && !::FlushFileBuffers(port.get())) failed = device_write_failure(win32_message(::GetLastError()));
    if (failed) {
        // The status read before the job is kept in the failed result too, so the caller still
        // learns what the printer had answered.
        failed->status = delivery.status;
        return std::move(*failed);
    }
    log::info(k_log, "Sent {} bytes to printer at {}", bytes.size(), target.address);
    return delivery;
}

// RAW, or XPS_PASS for a driver of the XPS model (which would drop a RAW job) or a printer
// set to take its jobs in that type.
std::wstring data_type_of(HANDLE printer) {
    // The first call passes no buffer and is expected to fail; it is made for the size it leaves
    // in needed. The other spooler queries below use the same two steps.
    DWORD needed = 0;
    ::GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed > 0) {
        std::vector<BYTE> buffer(needed);
        if (::GetPrinterW(printer, 2, buffer.data(), needed, &needed)) {
            // The structure's string pointers point into the same buffer, so info must not be used
            // after the buffer is gone.
            const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
            if (info->pDatatype && std::wstring_view(info->pDatatype) == L"XPS_PASS") return L"XPS_PASS";
        }
    }
    // Cleared so that a size left by the query above is not taken for the driver's if the next
    // call sets none.
    needed = 0;
    ::GetPrinterDriverW(printer, nullptr, 8, nullptr, 0, &needed);
    if (needed > 0) {
        std::vector<BYTE> buffer(needed);
        if (::GetPrinterDriverW(printer, nullptr, 8, buffer.data(), needed, &needed)) {
            const auto* info = reinterpret_cast<const DRIVER_INFO_8W*>(buffer.data());
            if (info->dwPrinterDriverAttributes & k_driver_xps) return L"XPS_PASS";
        }
    }
    return L"RAW";
}

// The job's state in the spooler, or nothing once it has left it.
std::optional<DWORD> job_status(HANDLE printer, DWORD job, DWORD& pages) {
    DWORD needed = 0;
    ::GetJobW(printer, job, 1, nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!::GetJobW(printer, job, 1, buffer.data(), needed, &needed)) return std::nullopt;
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    pages = info->PagesPrinted;
    return info->Status;
}

// States in which the job waits for somebody to act. They do not fail the job at once: follow_job
// looks at them after the limit has passed without a change, so paper refilled in time still lets
// the job print.
constexpr DWORD k_job_held = JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT |
                             JOB_STATUS_USER_INTERVENTION | JOB_STATUS_BLOCKED_DEVQ | JOB_STATUS_PAUSED;

// Several bits can be set together, so the more telling ones are tested first: PAPEROUT with ERROR
// reads as out of paper. ERROR or BLOCKED_DEVQ alone falls through to the last line.
std::string held_cause(DWORD status) {
    if (status & JOB_STATUS_PAPEROUT) return "the printer is out of paper";
    if (status & JOB_STATUS_OFFLINE) return "the printer is offline";
    if (status & JOB_STATUS_PAUSED) return "the job is paused";
    if (status & JOB_STATUS_USER_INTERVENTION) return "the printer needs attention";
    return "the job is in error";
}

// Follows the job until the spooler has printed it (or let it go, which it does once
// printed), or holds it in error, or it is deleted. A held job is deleted, so that it
// does not print later behind the cashier's back after being reported as failed.
std::optional<Delivery> follow_job(HANDLE printer, DWORD job, std::chrono::milliseconds limit) {
    auto progress = Clock::now();
    std::optional<DWORD> last_status;
    DWORD last_pages = 0;
    for (;;) {
        DWORD pages = 0;
        auto status = job_status(printer, job, pages);
        if (!status) return std::nullopt;
        // Tested before the deletion bits, because a job can carry both while the spooler removes
        // it after printing; the other order would report a printed receipt as deleted.
        if (*status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE)) return std::nullopt;
        if (*status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) {
            return device_write_failure("the job was deleted in the spooler");
        }
        // Any change of status or page count restarts the limit. With a limit of 10 s, a job that
        // turns to out of paper after 3 s and stays so is given up at about 13 s. The first round
        // counts as a change, since last_status is still empty.
        if (status != last_status || pages != last_pages) progress = Clock::now();
        last_status = status;
        last_pages = pages;
        if (Clock::now() - progress >= limit) {
            const bool held = *status & k_job_held;
            ::SetJobW(printer, job, 0, nullptr, JOB_CONTROL_DELETE);
            if (held) return device_write_failure("the spooler holds the job: " + held_cause(*status));
            return device_write_failure("the spooler did not print the job within " + no_progress_text(limit));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Delivery deliver_to_spooler(const PrinterTarget& target, std::string_view bytes, const Timeouts& timeouts) {
    PrinterHandle printer;
    // OpenPrinterW and DOC_INFO_1W take pointers to non-const text, so the name, the data type and
    // the document title are kept in writable locals.
    auto name = to_wide(target.address);
    if (!::OpenPrinterW(name.data(), printer.out(), nullptr)) {
        return device_connect_failure(target.address, win32_message(::GetLastError()));
    }
    auto data_type = data_type_of(printer.get());
    wchar_t document[] = L"Korvel POS receipt";
    // The null output file sends the job to the printer's own port. The structure borrows the
    // strings, so data_type must outlive the StartDocPrinterW call.
    DOC_INFO_1W doc{document, nullptr, data_type.data()};
    const DWORD job = ::StartDocPrinterW(printer.get(), 1, reinterpret_cast<BYTE*>(&doc));
    // StartDocPrinterW returns the job's number, or 0 when no job was made. Nothing has been sent
    // at that point, so it reads as a connect failure.
    if (job == 0) return device_connect_failure(target.address, win32_message(::GetLastError()));
    // A page that cannot be started does not stop the job; the result is kept so that
    // EndPagePrinter is called just for a page that was begun.
    bool page = ::StartPagePrinter(printer.get());
    size_t sent = 0;
    std::optional<Delivery> failed;
    while (sent < bytes.size()) {
        DWORD n = 0;
        // Pieces of at most 64 KiB: 150,000 bytes go as 65,536, 65,536 and 18,928 when the spooler
        // takes each piece whole.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size() - sent, 64 * 1024));
        if (!::WritePrinter(printer.get(), const_cast<char*>(bytes.data() + sent), size, &n)) {
            failed = device_write_failure(win32_message(::GetLastError()));
            break;
        }
        if (n == 0) {
            failed = device_write_failure("the printer accepted no bytes");
            break;
        }
        sent += n;
    }
    if (failed) {
        // Nothing half-written goes to the printer.
        ::SetJobW(printer.get(), job, 0, nullptr, JOB_CONTROL_DELETE);
        // The job is marked for deletion before the document is ended, since ending it first would
        // hand the spooler a finished job that it may print.
        if (page) ::EndPagePrinter(printer.get());
        ::EndDocPrinter(printer.get());
        return std::move(*failed);
    }
    if (page) ::EndPagePrinter(printer.get());
    if (!::EndDocPrinter(printer.get())) return device_write_failure(win32_message(::GetLastError()));
    // The job can be followed once the document has ended, and the printer handle must stay open
    // until then because the job is queried through it.
    if (auto unprinted = follow_job(printer.get(), job, timeouts.write_progress)) return std::move(*unprinted);
    log::info(k_log, "Sent {} bytes to printer at {}", bytes.size(), target.address);
    return Delivery{};
}

std::vector<FoundPrinter> installed_printers() {
    std::vector<FoundPrinter> found;
    // Printers set up on this computer and the user's connections to shared network printers.
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    ::EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0) return found;
    std::vector<BYTE> buffer(needed);
    if (!::EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) return found;
    const auto* infos = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        FoundPrinter printer;
        printer.type = ConnectionType::windows;
        printer.address = to_utf8(infos[i].pPrinterName);
        printer.driver = to_utf8(infos[i].pDriverName);
        printer.port = to_utf8(infos[i].pPortName);
        PrinterHandle handle;
        // A printer that cannot be opened stays in the list with RAW. Otherwise the type comes
        // from data_type_of, as in a delivery, so the settings show what a job would use.
        printer.data_type = "RAW";
        if (::OpenPrinterW(infos[i].pPrinterName, handle.out(), nullptr)) {
            printer.data_type = to_utf8(data_type_of(handle.get()).c_str());
        }
        printer.label = printer_label(printer);
        found.push_back(std::move(printer));
    }
    return found;
}

std::vector<FoundPrinter> com_ports() {
    std::vector<FoundPrinter> found;
    std::vector<wchar_t> names(64 * 1024);
    // With a null name, QueryDosDeviceW lists every device name, each ended by a null and the list
    // by one more, which ends the loop. It returns 0 on failure, and n then keeps the loop from
    // running.
    DWORD n = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    std::vector<std::pair<int, std::string>> ports;
    for (const wchar_t* p = names.data(); n && *p; p += wcslen(p) + 1) {
        std::wstring name(p);
        // The length test matters for a bare "COM": all_of accepts an empty range, and stoi would
        // then throw on empty text.
        if (name.size() < 4 || name.compare(0, 3, L"COM") != 0) continue;
        if (!std::all_of(name.begin() + 3, name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) continue;
        // The number goes first in the pair so that the sort is numeric: COM3 comes before COM10,
        // which sorting by name would reverse.
        ports.emplace_back(std::stoi(name.substr(3)), to_utf8(name.c_str()));
    }
    std::sort(ports.begin(), ports.end());
    for (auto& [number, name] : ports) {
        FoundPrinter port;
        port.type = ConnectionType::serial;
        port.address = std::move(name);
        port.label = printer_label(port);
        found.push_back(std::move(port));
    }
    return found;
}

}  // namespace

bool connection_type_available(ConnectionType type) { return type != ConnectionType::usb; }

Delivery deliver_to_device_now(const PrinterTarget& target, std::string_view bytes, bool ask_status,
                               const Timeouts& timeouts) {
    switch (target.type) {
        case ConnectionType::serial: return deliver_to_port(target, bytes, ask_status, timeouts);
        // ask_status is not passed on, because the spooler gives no status answers.
        case ConnectionType::windows: return deliver_to_spooler(target, bytes, timeouts);
        default:
            return device_connect_failure(
                target.address, "USB printers are reached on Windows as Windows printers (connection type windows)");
    }
}

std::vector<FoundPrinter> find_printers() {
    auto found = installed_printers();
    auto ports = com_ports();
    // Installed printers come first, then the ports in numeric order; the entries are moved, so
    // ports is left with emptied ones.
    found.insert(found.end(), std::make_move_iterator(ports.begin()), std::make_move_iterator(ports.end()));
    return found;
}

}  // namespace korvel::printer
