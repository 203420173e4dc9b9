// HTTPS: verification against the default trust store, a CA folder, and a CA given as text, with a
// self-signed server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ChildProcess.h"
#include "Files.h"
#include "HttpTestServer.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "network_test_support.h"

using namespace zent::network;
using namespace zent::network::test;
using zent::httptest::HttpTestReply;
using zent::httptest::HttpTestRequest;
using zent::httptest::HttpTestServer;

namespace {

using zent::test::readFile;
using zent::test::runProgram;

// A self-signed certificate for 127.0.0.1, a hashed CA folder holding it, and an HTTPS server.
class NetworkTls : public ::testing::Test {
protected:
    // The steps build on each other: the certificate must exist before it is copied, and the copy
    // before the folder is hashed. The server is not started here because a test may first need to
    // create a client CA for it.
    void SetUp() override {
        dir = tmp.path();
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        caDir = dir + "/ca";
        std::filesystem::create_directory(caDir);
        // The tests connect by IP address, so the certificate must carry that address as a
        // subjectAltName. CA:TRUE lets it act as its own issuer, and -nodes leaves the key without
        // a pass phrase.
        ASSERT_EQ(runProgram({"openssl",
                              "req",
                              "-x509",
                              "-newkey",
                              "ec",
                              "-pkeyopt",
                              "ec_paramgen_curve:prime256v1",
                              "-nodes",
                              "-keyout",
                              key,
                              "-out",
                              cert,
                              "-days",
                              "2",
                              "-subj",
                              "/CN=127.0.0.1",
                              "-addext",
                              "subjectAltName=IP:127.0.0.1",
                              "-addext",
                              "basicConstraints=critical,CA:TRUE"})
                      .status,
                  0);
        std::filesystem::copy_file(cert, caDir + "/server.pem");
        // OpenSSL looks up a CA in a folder by a file name made from the subject's hash. Without
        // the links made here the "ca-folder" case would not find the certificate.
        ASSERT_EQ(runProgram({"openssl", "rehash", caDir}).status, 0);
        NetworkRequest::initCurl();
        engine = std::make_shared<NetworkRequest>();
    }

    // gtest runs this even when an assertion in SetUp failed, so engine may still be null here.
    void TearDown() override {
        engine.reset();
        server.closeStdin();  // the server ends when its input closes
        server.wait(2s);
        server.end();
    }

    // A self-signed certificate (its own CA) for name; with a pass phrase its key is encrypted.
    bool makeCertificate(const std::string& name, const std::string& subject, const std::string& passPhrase) {
        std::vector<std::string> args{"openssl",
                                      "req",
                                      "-x509",
                                      "-newkey",
                                      "ec",
                                      "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1",
                                      "-keyout",
                                      dir + "/" + name + ".key",
                                      "-out",
                                      dir + "/" + name + ".pem",
                                      "-days",
                                      "2",
                                      "-subj",
                                      subject,
                                      "-addext",
                                      "basicConstraints=critical,CA:TRUE"};
        // Exactly one of the two options is passed; with neither, openssl would ask for a pass
        // phrase on the terminal.
        if (passPhrase.empty()) {
            args.push_back("-nodes");
        } else {
            args.push_back("-passout");
            args.push_back("pass:" + passPhrase);
        }
        // Returned rather than asserted, since gtest's fatal assertions work only in functions
        // returning void; the test asserts on the result.
        return runProgram(args).exitedWith(0);
    }

    // Starts the HTTPS server and sets url from the port it prints. Tests must call this before
    // building any address from url, which is empty until then.
    void startServer(const std::string& clientCa = "") {
        std::string script = zent::test::sourceDir() + "/tools/httptest/tls_server.py";
        // Debian's own interpreter when present: wrappers earlier on PATH can take seconds to start.
        const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args{python, script, cert, key};
        // Left out entirely when empty, so the script does not receive an empty argument.
        if (!clientCa.empty()) args.push_back(clientCa);
        zent::test::ChildOptions options;
        // Stdin stays open for as long as the server is needed, because closing it is the signal
        // to end; stdout is needed only to learn the port.
        options.pipeStdin = options.pipeStdout = true;
        options.stopSignal = SIGKILL;
        ASSERT_TRUE(server.start(args, options));
        const auto port = server.readLine(20s);
        server.closeStdout();
        // Must come before port is dereferenced: it holds nothing if no line arrived within 20
        // seconds.
        ASSERT_TRUE(port) << "HTTPS server did not start";
        url = "https://127.0.0.1:" + *port + "/";
    }

    // A PUT of body to target that checks the server against the test's CA, and its response.
    Recorder::Event putVerified(const std::string& target, const char* uuid, std::string body) {
        // body is taken by value because put() keeps only a pointer: the parameter stays alive
        // while this function waits for the response.
        RequestParams params;
        params.url(target)
            .uuid(uuid)
            .timeOut(20)
            .needCert(true)
            .certPath(caDir)
            .put(body.data(), body.size())
            .callback(recorder.bundle());
        // request() returns the id at once and response() then waits for it. If nothing is
        // reported within the recorder's 30 seconds, the event's response is null, so callers
        // assert on it first.
        return recorder.response(engine->request(params, false));
    }

    // Fills in what all cases share and overwrites any address, timeout or callback already set.
    // Ids must be unique within a test: the recorder returns the first event stored under an id,
    // so a reused one would yield the earlier answer.
    Recorder::Event run(RequestParams params) {
        params.url(url).timeOut(20).callback(recorder.bundle());
        return recorder.response(engine->request(params, false));
    }

    // Members are destroyed in reverse order, so recorder outlives engine, whose callbacks write
    // into it, and the temporary folder goes last.
    zent::test::TempDir tmp{"zent-tls"};
    std::string dir, cert, key, caDir, url;
    zent::test::ChildProcess server;
    Recorder recorder;
    std::shared_ptr<NetworkRequest> engine;
};

}  // namespace

TEST_F(NetworkTls, VerificationStaysOnAndTrustComesOnlyFromWhatIsGiven) {
    startServer();
    const std::string pem = readFile(cert);
    const std::string otherPem = [&] {
        // A second, unrelated self-signed certificate: trusting it must not trust the server.
        std::string other = dir + "/other.pem";
        runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", dir + "/other.key", "-out", other, "-days", "2", "-subj",
                    "/CN=other"});
        return readFile(other);
    }();
    // An empty text would turn "ca-text-other" into a repeat of "cert-without-trust", which also
    // expects 60, and the case would pass without trying another CA.
    ASSERT_FALSE(otherPem.empty());
    struct Case {
        const char* name;
        bool needCert;
        std::string certPath, certText;
        bool ok;
        long expectedError;  // when not ok; 0: any failure
    } cases[] = {
        {"default-store", false, "", "", false, 60},  // CURLE_PEER_FAILED_VERIFICATION
        {"cert-without-trust", true, "", "", false, 60},
        {"ca-folder", true, caDir, "", true, 0},
        {"ca-text", true, "", pem, true, 0},
        {"ca-text-other", true, "", otherPem, false, 60},
        {"ca-text-garbage", true, "", "not a certificate", false, 0},
        // The folder is ignored when the certificate comes as text.
        {"text-wins", true, caDir, otherPem, false, 60},
    };
    for (const auto& c : cases) {
        RequestParams params;
        // Every setting is passed in every case, so an empty path or text has to count as not
        // given. The case name serves as request id and later finds the body.
        params.uuid(c.name).needCert(c.needCert).certPath(c.certPath).certConent(c.certText);
        Recorder::Event done = run(params);
        ASSERT_TRUE(done.response) << c.name;
        if (c.ok) {
            EXPECT_EQ(done.response->errorCode, 0) << c.name;
            EXPECT_EQ(done.response->responseCode, 200) << c.name;
            EXPECT_EQ(done.response->scheme, "HTTPS") << c.name;
            recorder.locked([&](Recorder& r) {
                // A body that never arrived appears as an empty string here, since operator[] adds
                // the missing entry, and so fails the comparison.
                EXPECT_EQ(r.bodies[c.name], "secure") << c.name;
                return 0;
            });
        } else {
            EXPECT_NE(done.response->errorCode, 0) << c.name;
            if (c.expectedError) {
                EXPECT_EQ(done.response->errorCode, c.expectedError) << c.name;
            }
            // The transfer ends in the TLS handshake, before any HTTP answer, so no status was
            // received.
            EXPECT_EQ(done.response->responseCode, 0) << c.name;
        }
    }
}

TEST_F(NetworkTls, ClientCertificateWithTheKeysPassPhrase) {
    // The certificate is self-signed, so the same file also serves as the CA against which the
    // server checks clients.
    ASSERT_TRUE(makeCertificate("client", "/CN=loghaul-client", "key-pass"));
    startServer(dir + "/client.pem");
    // In "key-pass-wins" the wrong certificate phrase is overridden; in "key-pass-wrong" the right
    // one is, and the request fails. An empty key phrase does not override, as "cert-pass-only"
    // shows. The last row proves that the server insists on a certificate; otherwise the successes
    // would say nothing.
    struct Case {
        const char* name;
        bool withClientCert;
        const char* certPassword;
        const char* keyPassword;
        bool ok;
    } cases[] = {
        // Both pass phrases go to one option: the key's wins.
        {"key-pass-wins", true, "wrong", "key-pass", true},
        {"cert-pass-only", true, "key-pass", "", true},
        {"key-pass-wrong", true, "key-pass", "wrong", false},
        {"no-client-cert", false, "", "", false},
    };
    for (const auto& c : cases) {
        RequestParams params;
        // The server is trusted in every case, so a failure can come only from the client's
        // certificate or key.
        params.uuid(c.name).needCert(true).certPath(caDir);
        if (c.withClientCert) {
            params.SSLCertType("PEM")
                .SSLCertPath(dir + "/client.pem")
                .SSLKey(dir + "/client.key")
                .SSLKeyType("PEM");
            params.SSLCertPassword(c.certPassword).SSLKeyPassword(c.keyPassword);
        }
        Recorder::Event done = run(params);
        ASSERT_TRUE(done.response) << c.name;
        if (c.ok) {
            EXPECT_EQ(done.response->errorCode, 0) << c.name;
            EXPECT_EQ(done.response->responseCode, 200) << c.name;
        } else {
            // Only a nonzero code is required, because the causes differ: a key that cannot be
            // opened in one case, a server that refuses the client in the other.
            EXPECT_NE(done.response->errorCode, 0) << c.name;
            EXPECT_EQ(done.response->responseCode, 0) << c.name;
        }
    }
}

// A redirect never takes a request from https to plain http, where its body would travel in the
// clear; between https addresses it is followed.
TEST_F(NetworkTls, RedirectFromHttpsNeverGoesToPlainHttp) {
    // This server answers whatever reaches it, so a redirect wrongly followed would show up in its
    // list of requests.
    HttpTestServer plain([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.body = "plain";
        return reply;
    });
    startServer();
    // 307 and 308 oblige a client to repeat the method and body at the new address, which is what
    // would expose the body of a PUT.
    struct Case {
        const char* name;
        int status;
        std::string location;
        bool followed;
    } cases[] = {
        {"to-http-307", 307, plain.url("/log"), false},
        {"to-http-301", 301, plain.url("/log"), false},
        {"to-https-308", 308, url + "final", true},
    };
    std::string body = "log body";
    for (const auto& c : cases) {
        // For "to-https-308" the target is url + "moved?status=308&redirect=" + url + "final": one
        // redirect, ending at exactly c.location. As the CA is trusted, a refusal cannot be
        // mistaken for a certificate error.
        Recorder::Event done = putVerified(
            url + "moved?status=" + std::to_string(c.status) + "&redirect=" + c.location, c.name, body);
        ASSERT_TRUE(done.response) << c.name;
        if (c.followed) {
            EXPECT_EQ(done.response->errorCode, 0) << c.name;
            EXPECT_EQ(done.response->responseCode, 200) << c.name;
            EXPECT_EQ(done.response->redirectCount, 1) << c.name;
            EXPECT_EQ(done.response->effectiveUrl, c.location) << c.name;
        } else {
            // The code tells which rule stopped the request: here the scheme is refused as a
            // redirect target, while a chain that began on http is aborted by a callback in the
            // next test.
            EXPECT_EQ(done.response->errorCode, 1) << c.name;  // CURLE_UNSUPPORTED_PROTOCOL
        }
    }
    // The error code alone would not prove that nothing was sent; the empty list does, for both
    // refused cases.
    EXPECT_TRUE(plain.requests().empty());
}

// Once a hop of a redirect chain is https, no later hop may be plain http, also when the chain
// began on http: the request fails and the plain server gets nothing. An http start that stays on
// https is followed to its end.
TEST_F(NetworkTls, RedirectChainNeverReturnsToPlainHttpAfterHttps) {
    HttpTestServer plain([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.body = "plain";
        return reply;
    });
    startServer();
    // The chain's plain first hop sends every request on to the address in its query.
    HttpTestServer first([](const HttpTestRequest& request) {
        HttpTestReply reply;
        const std::string target = request.target;
        const size_t at = target.find("?to=");
        reply.status = std::stoi(target.substr(1, 3));
        reply.reason = "Moved";
        reply.headers.push_back({"Location", target.substr(at + 4)});
        return reply;
    });
    struct Case {
        const char* name;
        int status;        // of both redirects
        std::string last;  // where the https hop sends the request
        bool followed;
    } cases[] = {
        {"http-https-http-307", 307, plain.url("/log"), false},
        {"http-https-http-308", 308, plain.url("/log"), false},
        {"http-https-http-302", 302, plain.url("/log"), false},
        {"http-https-https-307", 307, url + "final", true},
    };
    std::string body = "log body";
    for (const auto& c : cases) {
        const std::string status = std::to_string(c.status);
        // The chain is built from its end: c.last goes into the https hop's query, and that whole
        // address into the query of the plain first hop.
        const std::string secureHop = url + "moved?status=" + status + "&redirect=" + c.last;
        Recorder::Event done = putVerified(first.url("/" + status + "?to=" + secureHop), c.name, body);
        ASSERT_TRUE(done.response) << c.name;
        if (c.followed) {
            EXPECT_EQ(done.response->errorCode, 0) << c.name;
            EXPECT_EQ(done.response->responseCode, 200) << c.name;
            // Two redirects: from the plain server to "moved", then from there to "final".
            EXPECT_EQ(done.response->redirectCount, 2) << c.name;
            EXPECT_EQ(done.response->effectiveUrl, c.last) << c.name;
        } else {
            EXPECT_EQ(done.response->errorCode, 42) << c.name;  // CURLE_ABORTED_BY_CALLBACK
            // Unlike a failed handshake, this chain has already received redirect answers, so the
            // status need not be 0; it just must not be the 200 of a completed request.
            EXPECT_NE(done.response->responseCode, 200) << c.name;
        }
    }
    // One request per case, four in all: the refused chains did start on http, and none was tried
    // again.
    EXPECT_EQ(first.requests().size(), std::size(cases));
    // The text after << is evaluated only when the check fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(plain.requests().empty()) << plain.requests().front().raw;
}
