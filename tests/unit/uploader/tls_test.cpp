// Server certificates are verified, and only against the compiled-in root list: a
// certificate the engine was not built to trust is refused even when the usual
// OpenSSL environment variables point at it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "uploader/helper_process.h"
#include "uploader/link_client.h"

namespace zema {
namespace {

using testing::HelperProcess;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kPython = "/usr/bin/python3";

// Self-signed for 127.0.0.1, made for this test only (valid for a hundred years).
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUZa0Tr5hGENPu9ySFxi1KhgYDJ+8wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNjA3NTU0MVoYDzIxMjYxMTIy
MDc1NTQxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASzhSUzQqj61nKbSlj7IeYughTrqZL+wQ3c/IpVMghDMSXKhNEyO+NY
7pcnEjAVT60Jzn1SzlhMkBuoiKyli8myo2QwYjAdBgNVHQ4EFgQUZYEmPLAlJgL/
igc45OnZ/QOrb0EwHwYDVR0jBBgwFoAUZYEmPLAlJgL/igc45OnZ/QOrb0EwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQC4XD/CPUPE1uzhoBS1k1A1e0KpuxtdRGK3mLSU2q6fTAIgYLhi8i28L0QATwS5
ZFReYS5l2jvtf7G9gorCjkb319Y=
-----END CERTIFICATE-----
)";
constexpr const char* kPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgAylby2T/axMNwIqU
AetkQOP/2FmuyE3LnAZQP6TcZIShRANCAASzhSUzQqj61nKbSlj7IeYughTrqZL+
wQ3c/IpVMghDMSXKhNEyO+NY7pcnEjAVT60Jzn1SzlhMkBuoiKyli8my
-----END PRIVATE KEY-----
)";

// Answers every TLS client that completes the handshake with a login success; it
// prints its port, then serves for at most a minute.
constexpr const char* kServerScript = R"(
import socket, ssl, sys, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(1.0)
print(listener.getsockname()[1], flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        continue
    connection.settimeout(5.0)
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            tls.recv(65536)
            body = b'{"api_key":"k"}'
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    except (ssl.SSLError, OSError):
        connection.close()
)";

TEST(Tls, ACertificateOutsideTheCompiledInListIsRefused) {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "needs " << kPython;
    TempDir dir;
    const std::string certificate = dir.write_file("server.crt", kCertificate);
    const std::string key = dir.write_file("server.key", kPrivateKey);
    HelperProcess server({kPython, "-c", kServerScript, certificate, key});
    ASSERT_FALSE(server.first_line().empty()) << "the TLS server did not start";
    const std::string base = "https://127.0.0.1:" + server.first_line();

    ScopedEnv env;
    env.set("SSL_CERT_FILE", certificate);
    env.set("SSL_CERT_DIR", dir.path());
    env.set("CURL_CA_BUNDLE", certificate);
    Result<DesktopAuthResult> result = desktop_auth(base, "u", "p");
    ASSERT_FALSE(result) << "an untrusted server was accepted";
    const std::string prefix = "서버 연결 실패 (" + base + "): ";
    EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace zema
