// pack + unpack of one body beside the raw limit of the same work on the same bytes:
// deflate (a reused stream), AES-128-CBC encrypt, AES-128-CBC decrypt, inflate.
#include "PacketCodec.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QtGlobal>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const QByteArray kKey = "e10adc3949ba59abbe56e057f20f883e";

// Protobuf-like bytes: field tags, small numbers and repeated text, as answers carry.
QByteArray makeBody(int size)
{
    QByteArray b;
    quint32 x = 0x9E3779B9u;
    while (b.size() < size) {
        x = x * 1664525u + 1013904223u;
        b.append(char(0x0A));
        b.append(char(x >> 28));
        b.append("member-");
        b.append(QByteArray::number(x % 100000));
        b.append(char(0x10));
        b.append(char((x >> 8) & 0x7F));
    }
    return b.left(size);
}

void packUnpackLoop(benchmark::State& state)
{
    const QByteArray body = makeBody(int(state.range(0)));
    PacketCodec& codec = PacketCodec::instance();
    codec.setClientVersion(0); // the request header's version field reads as result 0
    codec.setSessionKey(kKey);
    for (auto _ : state) {
        QByteArray frame;
        codec.pack(2084, body, frame, false, 0);
        std::optional<CodecHeader> header;
        std::optional<QByteArray> plain;
        codec.unpack(frame, header, plain);
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

// The codec's work alone: its debug trail is filtered out, as the limit logs nothing.
void BM_PackUnpack(benchmark::State& state)
{
    packUnpackLoop(state);
}

// The same with the debug trail formatted and handed to a message handler that drops
// it: what the trail adds before any log file is written.
void BM_PackUnpackWithTrail(benchmark::State& state)
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    packUnpackLoop(state);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

struct RawWork
{
    z_stream deflater{};
    z_stream inflater{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    std::vector<unsigned char> packed, sealed, opened, restored;

    explicit RawWork(int size)
        : packed(compressBound(uLong(size))), sealed(packed.size() + size + 32), opened(sealed.size()),
          restored(size)
    {
        deflateInit(&deflater, Z_DEFAULT_COMPRESSION);
        inflateInit(&inflater);
    }
    ~RawWork()
    {
        deflateEnd(&deflater);
        inflateEnd(&inflater);
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(ctx);
    }

    int aes(bool encrypt, const unsigned char* in, int n, unsigned char* out)
    {
        const auto* key = reinterpret_cast<const unsigned char*>(kKey.constData());
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, key, encrypt ? 1 : 0);
        int a = 0;
        int b = 0;
        EVP_CipherUpdate(ctx, out, &a, in, n);
        EVP_CipherFinal_ex(ctx, out + a, &b);
        return a + b;
    }

    void run(const QByteArray& body)
    {
        const auto* in = reinterpret_cast<const unsigned char*>(body.constData());
        deflateReset(&deflater);
        deflater.next_in = const_cast<Bytef*>(in);
        deflater.avail_in = uInt(body.size());
        deflater.next_out = packed.data();
        deflater.avail_out = uInt(packed.size());
        deflate(&deflater, Z_FINISH);
        const bool shrunk = deflater.total_out < uLong(body.size());
        const unsigned char* stage = shrunk ? packed.data() : in;
        const int stageSize = shrunk ? int(deflater.total_out) : body.size();

        const int sealedSize = aes(true, stage, stageSize, sealed.data());
        const int openedSize = aes(false, sealed.data(), sealedSize, opened.data());
        if (shrunk) {
            inflateReset(&inflater);
            inflater.next_in = opened.data();
            inflater.avail_in = uInt(openedSize);
            inflater.next_out = restored.data();
            inflater.avail_out = uInt(restored.size());
            inflate(&inflater, Z_FINISH);
        }
    }
};

void BM_RawLimit(benchmark::State& state)
{
    const QByteArray body = makeBody(int(state.range(0)));
    RawWork work(body.size());
    for (auto _ : state) {
        work.run(body);
        benchmark::DoNotOptimize(work.restored.data());
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

// Each size runs its three cases back to back, so that a machine whose load changes
// during the run skews the ratios less.
void registerBenchmarks()
{
    for (int size : {64, 1024, 64 * 1024}) {
        benchmark::RegisterBenchmark("BM_PackUnpack", BM_PackUnpack)->Arg(size);
        benchmark::RegisterBenchmark("BM_RawLimit", BM_RawLimit)->Arg(size);
        benchmark::RegisterBenchmark("BM_PackUnpackWithTrail", BM_PackUnpackWithTrail)->Arg(size);
    }
}

// Keeps the time per iteration of each run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\npack+unpack / raw limit (target for 1024 B: within 1.3x)\n");
        std::printf("  %8s %10s %14s\n", "body", "codec", "with trail");
        for (const char* size : {"64", "1024", "65536"}) {
            const double limit = time("BM_RawLimit/", size);
            if (limit > 0)
                std::printf("  %6s B %9.2fx %13.2fx\n", size, time("BM_PackUnpack/", size) / limit,
                            time("BM_PackUnpackWithTrail/", size) / limit);
        }
    }

private:
    double time(const char* name, const char* size) const
    {
        const auto it = m_times.find(std::string(name) + size);
        return it == m_times.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    // Log lines would measure the terminal, not the codec.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
