// The service's named pipe through kernel32. The handle is opened for overlapped I/O so that a read
// that gets no reply gives up at its limit, and with identification-level quality of service so that
// the server cannot act as the user.

#include "platform/pipe_transport.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <QCoreApplication>
#include <QDir>

#include <windows.h>

namespace tavrin {

namespace {

using namespace std::chrono;

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tavrin_vpn_service";

class Event {
public:
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle)
            CloseHandle(handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE handle;
};

// Waits for an overlapped operation at most limit; cancels it when the limit passes.
bool awaitIo(HANDLE pipe, OVERLAPPED& overlapped, milliseconds limit, DWORD& transferred) {
    if (WaitForSingleObject(overlapped.hEvent, DWORD(limit.count())) != WAIT_OBJECT_0)
        CancelIoEx(pipe, &overlapped);
    return GetOverlappedResult(pipe, &overlapped, &transferred, TRUE) != 0;
}

class NamedPipeConnection final : public PipeConnection {
public:
    explicit NamedPipeConnection(HANDLE pipe) : _pipe(pipe) {}
    ~NamedPipeConnection() override { CloseHandle(_pipe); }

    bool write(const QByteArray& data) override {
        OVERLAPPED overlapped{};
        overlapped.hEvent = _event.handle;
        DWORD transferred = 0;
        if (!WriteFile(_pipe, data.constData(), DWORD(data.size()), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return awaitIo(_pipe, overlapped, seconds(10), transferred) && transferred == DWORD(data.size());
    }

    QByteArray readOnce(qsizetype maxBytes, milliseconds limit) override {
        QByteArray buffer(maxBytes, Qt::Uninitialized);
        OVERLAPPED overlapped{};
        overlapped.hEvent = _event.handle;
        DWORD transferred = 0;
        if (!ReadFile(_pipe, buffer.data(), DWORD(maxBytes), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return {};
        if (!awaitIo(_pipe, overlapped, limit, transferred))
            return {};
        buffer.truncate(qsizetype(transferred));
        return buffer;
    }

private:
    HANDLE _pipe;
    Event _event;
};

// The server must be the service program installed beside the application, running in session 0.
bool serverIsService(HANDLE pipe) {
    ULONG pid = 0;
    ULONG session = 1;
    if (!GetNamedPipeServerProcessId(pipe, &pid) || !GetNamedPipeServerSessionId(pipe, &session) ||
        session != 0)
        return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    wchar_t image[MAX_PATH * 4];
    DWORD size = DWORD(std::size(image));
    const bool known = QueryFullProcessImageNameW(process, 0, image, &size) != 0;
    CloseHandle(process);
    const std::wstring expected = serviceProgramPath().toStdWString();
    return known &&
           CompareStringOrdinal(image, int(size), expected.c_str(), int(expected.size()), TRUE) == CSTR_EQUAL;
}

class NamedPipeTransport final : public PipeTransport {
public:
    OpenResult open() override {
        const HANDLE pipe =
            CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            switch (GetLastError()) {
            case ERROR_PIPE_BUSY:
                return {nullptr, OpenError::Busy};
            case ERROR_FILE_NOT_FOUND:
                return {nullptr, OpenError::NotFound};
            default:
                return {nullptr, OpenError::Other};
            }
        }
        if (!serverIsService(pipe)) {
            CloseHandle(pipe);
            return {nullptr, OpenError::Other};
        }
        return {std::make_unique<NamedPipeConnection>(pipe), OpenError::None};
    }

    void waitAvailable(milliseconds limit) override { WaitNamedPipeW(kPipeName, DWORD(limit.count())); }
    void pause(milliseconds duration) override { Sleep(DWORD(duration.count())); }
    std::shared_ptr<PipeTransport> clone() const override { return std::make_shared<NamedPipeTransport>(); }
};

} // namespace

QString serviceProgramPath() {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                    QStringLiteral("/tavrin_vpn_service.exe"));
}

std::shared_ptr<PipeTransport> makeServicePipeTransport() {
    return std::make_shared<NamedPipeTransport>();
}

std::shared_ptr<PipeTransport> makeLocalSocketTransport(const QString&) {
    return nullptr;
}

} // namespace tavrin

#endif
