#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "core/account/TransientFailure.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/HostileServer.h"
#include "tests/app/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <ostream>
#include <string>
#include <vector>

// What the clients make of answers no honest backend or identity provider gives: a redirect to
// another server, and bodies of any size. Each comes from a HostileServer on loopback, which the
// clients trust as they trust the reference backend.
namespace vuvo::testing {
namespace {

using Answer = HostileServer::Answer;

const QString profilePath = QStringLiteral("/api/v1/profile");
const QString fakeToken = QStringLiteral("fake-bearer-token");
constexpr qint64 mebibyte = 1024 * 1024;

QByteArray envelopeOf(const nlohmann::json& data) {
    return QByteArray::fromStdString(nlohmann::json{{"ok", true}, {"data", data}}.dump());
}

void expectTransportError(const std::optional<TransportError>& error, int code) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), code);
    EXPECT_FALSE(tern::TransientFailure::is(*error)) << "asking again would change nothing";
    EXPECT_TRUE(error->description().ends_with(".")) << error->description();
}

class HostileAnswerTest : public ::testing::Test {
protected:
    APIClient clientFor(const HostileServer& hostile) {
        return APIClient(&m_network, hostile.baseURL(), fixedToken(fakeToken), 5.0);
    }

    FirebaseIdentity identityFor(const HostileServer& hostile) {
        return FirebaseIdentity(&m_network, m_clock,
                                FirebaseIdentity::Endpoints{hostile.baseURL(), hostile.baseURL()});
    }

    QNetworkAccessManager m_network;
    VirtualClock m_clock;
};

// --- Redirects ---

struct RedirectCase {
    const char* name;
    int status;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

class RedirectTest : public HostileAnswerTest, public ::testing::WithParamInterface<RedirectCase> {
protected:
    // Where the redirect points: another origin, which would take any request.
    HostileServer m_elsewhere{Answer{.status = 200, .body = envelopeOf({{"received", 1}})}};
    HostileServer m_redirecting{Answer{
        .status = GetParam().status,
        .location = (m_elsewhere.baseURL() + QStringLiteral("/api/v1/context/ingest")).toUtf8()}};

    void expectNothingFollowed(const std::optional<TransportError>& error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), TransportError::redirectRefused().description());
        expectTransportError(error, tern::URLError::badServerResponse);
        EXPECT_EQ(m_redirecting.requests(), 1) << "asked once, not retried";
        EXPECT_EQ(m_elsewhere.connections(), 0) << "the other origin must receive nothing";
        EXPECT_EQ(m_elsewhere.requests(), 0);
    }
};

TEST_P(RedirectTest, TheBatchAndTheTokenStayWithTheBackend) {
    const IngestClient ingest(clientFor(m_redirecting));
    expectNothingFollowed(
        failureOf<TransportError>(ingest.ingest(fakeFullBatch("guid-hostile-"), 500)));
    ASSERT_EQ(m_redirecting.heads().size(), 1);
    EXPECT_TRUE(m_redirecting.heads().front().contains("Authorization: Bearer "));
}

TEST_P(RedirectTest, AGetIsNotFollowedEither) {
    expectNothingFollowed(failureOf<TransportError>(
        clientFor(m_redirecting).send(profilePath, QStringLiteral("GET"))));
}

TEST_P(RedirectTest, TheRefreshTokenStaysWithTheIdentityProvider) {
    expectNothingFollowed(failureOf<TransportError>(
        identityFor(m_redirecting).refresh(QStringLiteral("fake-refresh-token"))));
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectTest,
                         ::testing::Values(RedirectCase{"MovedPermanently", 301},
                                           RedirectCase{"Found", 302},
                                           RedirectCase{"SeeOther", 303},
                                           RedirectCase{"TemporaryRedirect", 307},
                                           RedirectCase{"PermanentRedirect", 308}),
                         [](const ::testing::TestParamInfo<RedirectCase>& param) {
                             return std::string(param.param.name);
                         });

// A redirect within the origin is followed (the same backend moved a path), so a loop of them
// has to end, and it is no passing condition either.
TEST_F(HostileAnswerTest, ARedirectLoopWithinTheOriginEnds) {
    HostileServer loop(Answer{.status = 307});
    loop.setAnswer(Answer{.status = 307, .location = (loop.baseURL() + profilePath).toUtf8()});
    expectTransportError(
        failureOf<TransportError>(clientFor(loop).send(profilePath, QStringLiteral("GET"))),
        tern::URLError::httpTooManyRedirects);
    EXPECT_GT(loop.requests(), 1);
}

// --- Answers' sizes ---

struct SizeCase {
    const char* name;
    Answer answer;
    // Nothing: the call must fail because of the size; otherwise the status of the APIError it
    // fails with, the body being no envelope.
    std::optional<int> answeredStatus;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerSizeTest : public HostileAnswerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AnswerSizeTest, TheAPIClientReadsNoMoreThanItsLimit) {
    HostileServer hostile(GetParam().answer);
    const APIClient client = clientFor(hostile);
    ASSERT_EQ(client.answerLimit(), mebibyte);
    if (GetParam().answeredStatus) {
        const auto error = failureOf<APIError>(client.send(profilePath, QStringLiteral("GET")));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), *GetParam().answeredStatus);
        return;
    }
    const auto error = failureOf<TransportError>(client.send(profilePath, QStringLiteral("GET")));
    ASSERT_TRUE(error);
    expectTransportError(error, tern::URLError::dataLengthExceedsMaximum);
    EXPECT_EQ(error->description(), "The server's answer was larger than the agent accepts.");
    // The client stopped reading long before the end; what the server got out beyond the limit
    // sat in socket buffers.
    RecordProperty("bodyBytesSent", std::to_string(hostile.bodyBytesSent()));
    EXPECT_LT(hostile.bodyBytesSent(), 16 * mebibyte);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, AnswerSizeTest,
    ::testing::Values(
        SizeCase{"AtTheLimit", Answer{.fillerBytes = mebibyte}, 200},
        SizeCase{"OneByteOver", Answer{.fillerBytes = mebibyte + 1}, std::nullopt},
        SizeCase{"ChunkedAtTheLimit", Answer{.fillerBytes = mebibyte, .chunked = true}, 200},
        SizeCase{"ChunkedOneByteOver", Answer{.fillerBytes = mebibyte + 1, .chunked = true},
                 std::nullopt},
        // The body never comes: only a check of the announced length fails this before the
        // client's time-out would.
        SizeCase{"AnnouncesGigabytesAndStalls",
                 Answer{.fillerBytes = 10, .declaredLength = 1'500'000'000}, std::nullopt},
        SizeCase{"StreamsWithoutEnd", Answer{.fillerBytes = 64 * mebibyte, .chunked = true},
                 std::nullopt},
        SizeCase{"ErrorStatusWithAHugeBody",
                 Answer{.status = 502, .fillerBytes = 64 * mebibyte, .chunked = true},
                 std::nullopt}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// The handle digest holds a key for every handle the account knows, and may run past the
// default limit.
TEST_F(HostileAnswerTest, TheHandleDigestMayRunToMegabytes) {
    std::vector<std::string> hints;
    for (int i = 0; i < 150'000; ++i) {
        hints.push_back("1555" + std::to_string(1'000'000 + i));
    }
    const QByteArray digest = envelopeOf({{"hints", hints}});
    ASSERT_GT(digest.size(), 2 * mebibyte);
    HostileServer honest(Answer{.body = digest, .chunked = true});
    EXPECT_EQ(await(IngestClient(clientFor(honest)).fetchKnownHandleHints()).size(), hints.size());

    HostileServer hostile(
        Answer{.fillerBytes = IngestClient::handleDigestAnswerLimit + 1, .chunked = true});
    expectTransportError(
        failureOf<TransportError>(IngestClient(clientFor(hostile)).fetchKnownHandleHints()),
        tern::URLError::dataLengthExceedsMaximum);
}

TEST_F(HostileAnswerTest, TheIdentityProvidersAnswerIsBoundedToo) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        HostileServer hostile(
            Answer{.fillerBytes = FirebaseIdentity::answerLimit + 1, .chunked = chunked});
        expectTransportError(failureOf<TransportError>(identityFor(hostile).refresh(
                                 QStringLiteral("fake-refresh-token"))),
                             tern::URLError::dataLengthExceedsMaximum);
    }
}

} // namespace
} // namespace vuvo::testing
