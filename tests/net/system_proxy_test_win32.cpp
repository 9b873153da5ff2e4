// accessType 0 on Windows: the proxy of the current user's internet options,
// with its bypass list, carries the request. The options live in the registry
// twice: the binary record of the default connection (what WinHTTP reads) and
// the older ProxyEnable, ProxyServer and ProxyOverride values beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http_request.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

using test::TestHttpServer;

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Sets values of one key of the current user for one test and puts back what
// was there.
class RegistryValues {
public:
    explicit RegistryValues(const wchar_t* path) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) !=
            ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryValues() {
        if (!key_) return;
        for (const Saved& s : saved_) {
            if (s.data)
                RegSetValueExW(key_, s.name.c_str(), 0, s.type, s.data->data(), static_cast<DWORD>(s.data->size()));
            else
                RegDeleteValueW(key_, s.name.c_str());
        }
        RegCloseKey(key_);
    }
    RegistryValues(const RegistryValues&) = delete;
    RegistryValues& operator=(const RegistryValues&) = delete;

    bool Ok() const { return key_ != nullptr; }

    bool SetNumber(const wchar_t* name, DWORD value) {
        Save(name);
        return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
               ERROR_SUCCESS;
    }
    bool SetText(const wchar_t* name, const std::wstring& value) {
        Save(name);
        return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    bool SetBytes(const wchar_t* name, const std::vector<BYTE>& value) {
        Save(name);
        return RegSetValueExW(key_, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())) ==
               ERROR_SUCCESS;
    }

private:
    struct Saved {
        std::wstring name;
        DWORD type = 0;
        std::optional<std::vector<BYTE>> data;
    };

    // Keeps what was there before the first change only.
    void Save(const wchar_t* name) {
        for (const Saved& s : saved_)
            if (s.name == name) return;
        Saved s{name, 0, std::nullopt};
        DWORD size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            std::vector<BYTE> data(size);
            if (RegQueryValueExW(key_, name, nullptr, &s.type, data.data(), &size) == ERROR_SUCCESS) {
                data.resize(size);
                s.data = std::move(data);
            }
        }
        saved_.push_back(std::move(s));
    }

    HKEY key_ = nullptr;
    std::vector<Saved> saved_;
};

// The internet options' proxy settings, in both places.
class ProxySettings {
public:
    // A fixed proxy when `enabled`, and a proxy script at `script` when that is
    // given; never the automatic detection.
    bool Set(bool enabled, const std::string& server, const std::string& bypass, const std::string& script = "") {
        if (!settings_.Ok() || !connections_.Ok()) return false;
        // The default connection's record: a version, a change counter, flags
        // (1 direct, 2 the fixed proxy, 4 the script, 8 detection), then the proxy
        // server, the bypass list and the script address, each counted.
        std::vector<BYTE> record;
        auto number = [&](DWORD n) {
            for (int i = 0; i < 4; ++i) record.push_back(static_cast<BYTE>(n >> (8 * i)));
        };
        auto text = [&](const std::string& t) {
            number(static_cast<DWORD>(t.size()));
            record.insert(record.end(), t.begin(), t.end());
        };
        number(0x46);
        number(++changes_);
        number(0x1 | (enabled ? 0x2 : 0) | (script.empty() ? 0 : 0x4));
        text(server);
        text(bypass);
        text(script);
        record.resize(record.size() + 32, 0);
        const std::wstring wideServer(server.begin(), server.end());
        const std::wstring wideBypass(bypass.begin(), bypass.end());
        return connections_.SetBytes(L"DefaultConnectionSettings", record) &&
               settings_.SetText(L"ProxyServer", wideServer) && settings_.SetText(L"ProxyOverride", wideBypass) &&
               settings_.SetNumber(L"ProxyEnable", enabled ? 1 : 0) && settings_.SetNumber(L"AutoDetect", 0) &&
               settings_.SetText(L"AutoConfigURL", std::wstring(script.begin(), script.end()));
    }

private:
    // Restored in the reverse order of their making.
    RegistryValues settings_{kInternetSettings};
    RegistryValues connections_{kConnections};
    DWORD changes_ = 1000;
};

std::string Fetch(const std::string& url, long& status) {
    auto request = MakeHttpRequest();
    HttpRequestOptions o;
    o.url = url;
    o.accessType = 0;
    HttpHead head;
    const HttpResult opened = request->Open(o, 5000, head);
    if (!opened.Ok()) return "open failed: " + HttpErrorText(opened.detail);
    status = head.status;
    std::string body;
    char chunk[1024];
    for (;;) {
        std::size_t got = 0;
        if (!request->Read(chunk, sizeof(chunk), got, 5000).Ok()) return "read failed";
        if (got == 0) return body;
        body.append(chunk, got);
    }
}

TEST(SystemProxyTest, InternetOptionsProxyOrScriptCarriesWhatTheyName) {
    // The local server plays the proxy: a request through it asks for the whole
    // address. Every other test's server is on 127.0.0.1, which the bypass list
    // names, so tests running meanwhile still reach theirs directly.
    TestHttpServer proxy;
    ASSERT_TRUE(proxy.Start());
    // WinHTTP may name the default port in the address it asks a proxy for.
    const char* asked[] = {"http://pelmora-update.invalid/v.txt", "http://pelmora-update.invalid:80/v.txt"};
    for (const char* address : asked) proxy.Serve(address, {.body = "via proxy"});
    auto askedCount = [&] { return proxy.Requests(asked[0]).count + proxy.Requests(asked[1]).count; };
    TestHttpServer direct;
    ASSERT_TRUE(direct.Start());
    direct.Serve("/v.txt", {.body = "direct"});

    ProxySettings settings;
    ASSERT_TRUE(settings.Set(true, "127.0.0.1:" + std::to_string(proxy.Port()), "127.0.0.1;localhost;<local>"));

    long status = 0;
    EXPECT_EQ(Fetch("http://pelmora-update.invalid/v.txt", status), "via proxy");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(askedCount(), 1);

    status = 0;
    EXPECT_EQ(Fetch(direct.Url("/v.txt"), status), "direct");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(direct.Requests("/v.txt").count, 1);
    EXPECT_EQ(proxy.Requests("/v.txt").count, 0);

    // Switched off, the same proxy is not used at all. (One test, one process:
    // settings changed by two tests at once could be put back out of order.)
    ASSERT_TRUE(settings.Set(false, "127.0.0.1:" + std::to_string(proxy.Port()), ""));
    EXPECT_EQ(Fetch(direct.Url("/v.txt"), status), "direct");
    EXPECT_EQ(direct.Requests("/v.txt").count, 2);
    EXPECT_EQ(proxy.Requests("/v.txt").count, 0);

    // A proxy script decides per address: the proxy for the update host only.
    direct.Serve("/proxy.pac", {.body = "function FindProxyForURL(url, host) {\n"
                                        "  return host == \"pelmora-update.invalid\" ? \"PROXY 127.0.0.1:" +
                                        std::to_string(proxy.Port()) + "\" : \"DIRECT\";\n}\n"});
    ASSERT_TRUE(settings.Set(false, "", "", direct.Url("/proxy.pac")));
    EXPECT_EQ(Fetch("http://pelmora-update.invalid/v.txt", status), "via proxy");
    EXPECT_EQ(askedCount(), 2);
    EXPECT_EQ(Fetch(direct.Url("/v.txt"), status), "direct");
    EXPECT_EQ(direct.Requests("/v.txt").count, 3);
    EXPECT_GE(direct.Requests("/proxy.pac").count, 1);
}

}  // namespace
}  // namespace pelmora
