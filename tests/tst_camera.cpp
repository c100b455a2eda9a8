// The player window: its form, the sample rules, requests and ticks and the main window's
// open rule here, with no audio server; its audio path against a PulseAudio server of the
// test's own, in a child run of this program, because Qt connects to the server only once.

#include "camera.h"
#include "ui_updatesdialog.h"
#include "windowharness.h"

#include <QAudioInput>
#include <QAudioOutput>
#include <QBuffer>
#include <QCameraViewfinder>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtEndian>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Marks the child run. audioAgainstPulseAudio() sets it in the environment of the process it
// starts, and main() asks only whether it is set, not what it holds.
const char PulseChildVariable[] = "FERNWHEEL_CAMERA_PULSE";

// Runs the player's timer slot by name through the meta-object system, so a test needs neither
// access to the slot nor a real time-out. The direct connection means the steps are done when this
// returns. The result is false if no such slot can be invoked, so callers check it.
bool tick(Camera& player)
{
    return QMetaObject::invokeMethod(&player, "onTimerTimeout", Qt::DirectConnection);
}

// Packs values as 16-bit little-endian bytes whatever the byte order of the host, two bytes per
// value: 1000 is 0x03E8 and becomes E8 03. The sample rules and the s16le streams of the tools
// both use this layout.
QByteArray samples(const QVector<qint16>& values)
{
    QByteArray bytes(values.size() * 2, '\0');
    for (int i = 0; i < values.size(); ++i)
        qToLittleEndian<qint16>(values.at(i), bytes.data() + 2 * i);
    return bytes;
}

// The reverse of samples(). The loop needs two bytes per value, so an odd byte at the end is left
// out: five bytes give two values.
QVector<qint16> samplesOf(const QByteArray& bytes)
{
    QVector<qint16> values;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        values << qFromLittleEndian<qint16>(bytes.constData() + i);
    return values;
}

// Marks every text it is asked for with its context, so a test sees which context asked.
class ContextMarker : public QTranslator
{
public:
    // No translation file is loaded here, so the base class would report an empty translator
    // although translate() has an answer for every text.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        return QLatin1String(context) + QLatin1Char('|') + QLatin1String(sourceText);
    }
};

// Asks Qt for the device list at each call, so a wait that polls this sees a source appear or go
// away.
QStringList audioInputNames()
{
    QStringList names;
    for (const QAudioDeviceInfo& info : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        names << info.deviceName();
    return names;
}

} // namespace

// Lets QList<PlayerStep> travel through a test data column, which stores its values as QVariant.
// It has to stand at global scope, before the table that uses it.
Q_DECLARE_METATYPE(PlayerStep)

class TestCamera : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void constructionWithoutAudioServer();
    void textsUseTheCameraContext();
    void scaleSample_data();
    void scaleSample();
    void wholeFrames_data();
    void wholeFrames();
    void passThroughWritesWhatWasRead();
    void oddReadsKeepSamplesAligned();
    void nameRules_data();
    void nameRules();
    void formatRule_data();
    void formatRule();
    void tickSteps_data();
    void tickSteps();
    void requestsAndTicks();
    void openRule();
    void mainWindowHasNoPlayer();
    void audioAgainstPulseAudio();

private:
    std::unique_ptr<Camera> m_player;  // one for the table rows: each search of devices is slow
};

void TestCamera::initTestCase()
{
    // Only scaleSample() uses this player, and it moves the slider. Tests that check the state of
    // a fresh player build their own.
    m_player = std::make_unique<Camera>();
}

void TestCamera::cleanupTestCase()
{
    m_player.reset();
}

void TestCamera::constructionWithoutAudioServer()
{
    auto player = std::make_unique<Camera>();
    QCOMPARE(player->windowTitle(), QStringLiteral("Pylo Video Player"));
    QCOMPARE(player->size(), QSize(601, 386));
    // QWIDGETSIZE_MAX in both directions is Qt's value for no upper limit, so the window can be
    // enlarged beyond the size checked above.
    QCOMPARE(player->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QVERIFY(player->styleSheet().contains(QStringLiteral("font-size: 12px")));
    QVERIFY(player->styleSheet().contains(QStringLiteral("Arial")));

    auto* vertical = player->findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    auto* horizontal = player->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout"));
    auto* viewfinder = player->findChild<QCameraViewfinder*>(QStringLiteral("viewfinder"));
    auto* reload = player->findChild<QPushButton*>(QStringLiteral("reloadButton"));
    auto* label = player->findChild<QLabel*>(QStringLiteral("label"));
    auto* slider = player->findChild<QSlider*>(QStringLiteral("horizontalSlider"));
    auto* closeButton = player->findChild<QPushButton*>(QStringLiteral("closeButton"));
    // The pointers are used without further checks below, so a missing or renamed child must end
    // the test here.
    QVERIFY(vertical && horizontal && viewfinder && reload && label && slider && closeButton);
    QCOMPARE(player->layout(), vertical);
    QCOMPARE(vertical->count(), 2);
    QCOMPARE(vertical->itemAt(0)->widget(), viewfinder);
    QCOMPARE(vertical->itemAt(1)->layout(), horizontal);
    QCOMPARE(viewfinder->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(viewfinder->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    QCOMPARE(horizontal->count(), 6);
    QCOMPARE(horizontal->itemAt(0)->widget(), reload);
    QVERIFY(horizontal->itemAt(1)->spacerItem());
    QCOMPARE(horizontal->itemAt(2)->widget(), label);
    QCOMPARE(horizontal->itemAt(3)->widget(), slider);
    QVERIFY(horizontal->itemAt(4)->spacerItem());
    QCOMPARE(horizontal->itemAt(5)->widget(), closeButton);
    // The two spacers take up spare width on either side of the volume controls, while the buttons
    // and the slider keep a fixed horizontal policy.
    for (int spacer : {1, 4}) {
        QCOMPARE(horizontal->itemAt(spacer)->sizeHint(), QSize(40, 20));
        QVERIFY(horizontal->itemAt(spacer)->expandingDirections() & Qt::Horizontal);
    }

    QCOMPARE(reload->text(), QStringLiteral("Reload Stream"));
    QCOMPARE(closeButton->text(), QStringLiteral("Close"));
    for (QPushButton* button : {reload, closeButton}) {
        QCOMPARE(button->minimumSize(), QSize(121, 32));
        QCOMPARE(button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(button->font().family(), QStringLiteral("Arial"));
    }
    QCOMPARE(label->text(), QStringLiteral("Volume:"));
    // Masked with the two flags of interest, so both must be set while other alignment bits do not
    // matter.
    QCOMPARE(label->alignment() & (Qt::AlignRight | Qt::AlignVCenter), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(slider->orientation(), Qt::Horizontal);
    QCOMPARE(slider->minimum(), 0);
    // The top of the range is 99, not 100, and the scaling divides by it: at 99 a sample comes out
    // unchanged, as the rows of scaleSample_data() show.
    QCOMPARE(slider->maximum(), 99);
    QCOMPARE(slider->value(), 0);
    QCOMPARE(slider->minimumWidth(), 150);
    QCOMPARE(slider->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    // What a player looks like when no device is found: no request, an idle timer and null
    // pointers for camera, input and output. The slider stands at 0, so a sample scales to
    // silence.
    QCOMPARE(player->requestWord(), 0);
    QVERIFY(!player->timerRunning());
    QVERIFY(!player->currentCamera());
    QVERIFY(player->inputDevice().isNull());
    QVERIFY(!player->input());
    QVERIFY(!player->output());
    QCOMPARE(player->scaleSample(12345), 0);
    player.reset();
}

void TestCamera::textsUseTheCameraContext()
{
    // Installed just while the player is built, because the constructor looks up its texts then.
    // It is removed before the checks, so that later tests get plain texts again.
    ContextMarker marker;
    QCoreApplication::installTranslator(&marker);
    Camera player;
    QCoreApplication::removeTranslator(&marker);
    QCOMPARE(player.windowTitle(), QStringLiteral("Camera|Pylo Video Player"));
    QCOMPARE(player.findChild<QPushButton*>(QStringLiteral("reloadButton"))->text(), QStringLiteral("Camera|Reload Stream"));
    QCOMPARE(player.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("Camera|Volume:"));
    QCOMPARE(player.findChild<QPushButton*>(QStringLiteral("closeButton"))->text(), QStringLiteral("Camera|Close"));
}

void TestCamera::scaleSample_data()
{
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("sample");
    QTest::addColumn<int>("scaled");
    // The rule is sample * volume / 99, cut off toward zero. 50 * 32767 / 99 is 16548.99 and gives
    // 16548; 50 * 10000 / 99 is 5050.5 and gives 5050. The negative rows tell cutting from
    // rounding down: 50 * -1 / 99 is -0.51 and gives 0, not -1.
    QTest::newRow("0 of the loudest") << 0 << 32767 << 0;
    QTest::newRow("0 of the lowest") << 0 << -32768 << 0;
    QTest::newRow("99 of the loudest") << 99 << 32767 << 32767;
    QTest::newRow("99 of the lowest") << 99 << -32768 << -32768;
    QTest::newRow("99 of -1") << 99 << -1 << -1;
    QTest::newRow("99 of 12345") << 99 << 12345 << 12345;
    QTest::newRow("50 of the lowest") << 50 << -32768 << -16549;
    QTest::newRow("50 of the loudest") << 50 << 32767 << 16548;
    QTest::newRow("50 of 10000") << 50 << 10000 << 5050;
    QTest::newRow("50 of -1 toward zero") << 50 << -1 << 0;
    QTest::newRow("1 of -100 toward zero") << 1 << -100 << -1;
}

void TestCamera::scaleSample()
{
    QFETCH(int, volume);
    QFETCH(int, sample);
    QFETCH(int, scaled);
    // The member function takes its volume from the slider, the free function as an argument, and
    // both must give the same result. Each row sets the slider itself, so the order of the rows
    // does not matter.
    m_player->findChild<QSlider*>(QStringLiteral("horizontalSlider"))->setValue(volume);
    QCOMPARE(m_player->scaleSample(sample), scaled);
    QCOMPARE(scaledSample(sample, volume), scaled);
}

void TestCamera::wholeFrames_data()
{
    QTest::addColumn<qint64>("bytesReady");
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("request");
    // A frame is two bytes per channel. The request is the bytes ready, at most 4096, cut down to
    // whole frames: 102 bytes of stereo hold 25 frames of 4 bytes, so 100. With six channels a
    // frame is 12 bytes, and 4096 holds 341 of them, so 4092.
    QTest::newRow("nothing") << qint64(0) << 2 << qint64(0);
    QTest::newRow("less than a frame") << qint64(3) << 2 << qint64(0);
    QTest::newRow("whole frames") << qint64(100) << 2 << qint64(100);
    QTest::newRow("odd") << qint64(101) << 2 << qint64(100);
    QTest::newRow("half a stereo frame over") << qint64(102) << 2 << qint64(100);
    QTest::newRow("mono odd") << qint64(7) << 1 << qint64(6);
    QTest::newRow("at most 4096") << qint64(5000) << 2 << qint64(4096);
    QTest::newRow("odd above 4096") << qint64(4099) << 2 << qint64(4096);
    QTest::newRow("six channels") << qint64(4096) << 6 << qint64(4092);
}

void TestCamera::wholeFrames()
{
    QFETCH(qint64, bytesReady);
    QFETCH(int, channels);
    QFETCH(qint64, request);
    QCOMPARE(wholeFrameRequest(bytesReady, channels), request);
}

void TestCamera::passThroughWritesWhatWasRead()
{
    // 100 bytes come although 4096 are asked for: 50 samples scaled, 100 bytes written.
    QVector<qint16> in;
    for (int i = 0; i < 50; ++i)
        in << qint16(i % 2 ? -10000 : 10000);
    QByteArray source = samples(in);
    // QBuffer works on the array it is given by pointer and does not copy it, so source and sink
    // are declared before their buffers and outlive them.
    QBuffer input(&source);
    QVERIFY(input.open(QIODevice::ReadOnly));
    QByteArray sink;
    QBuffer output(&sink);
    QVERIFY(output.open(QIODevice::WriteOnly));
    QByteArray buffer(16384, '\0');

    // With 5000 bytes ready the request is 4096, but the source holds just 100. The result and the
    // sink must follow the bytes that were read; writing the size of the request would send stale
    // buffer contents after the sound.
    QCOMPARE(passScaledSamples(&input, wholeFrameRequest(5000, 2), 50, buffer, &output), qint64(100));
    QCOMPARE(sink.size(), 100);
    QVector<qint16> expected;
    // At volume 50, 10000 becomes 5050.5 and is cut to 5050, and -10000 is cut to -5050, so both
    // signs lose their fraction toward zero.
    for (int i = 0; i < 50; ++i)
        expected << qint16(i % 2 ? -5050 : 5050);
    QCOMPARE(samplesOf(sink), expected);

    // An empty read writes nothing; without an output the bytes are dropped.
    QCOMPARE(passScaledSamples(&input, 4096, 50, buffer, &output), qint64(0));
    // The first pass has used up the input, so the sink still holds its 100 bytes from then.
    QCOMPARE(sink.size(), 100);
    // Rewound so that there is something to read again. The result counts bytes read, so it is 100
    // even though no output takes them.
    input.seek(0);
    QCOMPARE(passScaledSamples(&input, 4096, 50, buffer, nullptr), qint64(100));
}

void TestCamera::oddReadsKeepSamplesAligned()
{
    // Left 1000, right -1000: a read that ends inside a sample would shift all the rest.
    QVector<qint16> in;
    // 26 stereo frames of 4 bytes make 104 bytes, just over the 101 that the first request below
    // is told of.
    for (int i = 0; i < 26; ++i)
        in << 1000 << -1000;
    QByteArray source = samples(in);
    QBuffer input(&source);
    QVERIFY(input.open(QIODevice::ReadOnly));
    QByteArray sink;
    QBuffer output(&sink);
    QVERIFY(output.open(QIODevice::WriteOnly));
    QByteArray buffer(16384, '\0');

    // 101 bytes ready are cut to 100, or 25 frames. Had all 101 been taken, the next read would
    // start at the second byte of a sample and pair the wrong bytes from there on.
    QCOMPARE(passScaledSamples(&input, wholeFrameRequest(101, 2), 99, buffer, &output), qint64(100));
    QCOMPARE(input.bytesAvailable(), qint64(4));
    // The 4 bytes left by the first read are the last frame and come with the second. Volume 99
    // leaves samples as they are, so the sink must equal the input value for value.
    QCOMPARE(passScaledSamples(&input, wholeFrameRequest(input.bytesAvailable(), 2), 99, buffer, &output), qint64(4));
    QCOMPARE(samplesOf(sink), in);
}

void TestCamera::nameRules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("camera");
    QTest::addColumn<bool>("audioInput");
    // Both rules compare the whole name with its case, so a trailing space or an added word fails.
    // The audio rule accepts one more name than the camera rule, that of the interface.
    QTest::newRow("Pylo") << "Pylo" << true << true;
    QTest::newRow("the interface") << "Digital Audio Interface (Pylo)" << false << true;
    QTest::newRow("other case") << "pylo" << false << false;
    QTest::newRow("trailing space") << "Pylo " << false << false;
    QTest::newRow("longer") << "Pylo Camera" << false << false;
    QTest::newRow("interface, other case") << "digital audio interface (pylo)" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void TestCamera::nameRules()
{
    QFETCH(QString, name);
    QFETCH(bool, camera);
    QFETCH(bool, audioInput);
    QCOMPARE(isPlayerCamera(name), camera);
    QCOMPARE(isPlayerAudioInput(name), audioInput);
}

void TestCamera::formatRule_data()
{
    QTest::addColumn<QAudioFormat>("format");
    QTest::addColumn<bool>("scalable");
    // The format that the scaling can handle. The rows below copy it and then change it: the
    // channel count may differ, but another sample size, sample type, byte order or codec must be
    // refused, as the bytes would no longer be little-endian 16-bit signed samples.
    QAudioFormat pcm;
    pcm.setSampleRate(8000);
    pcm.setChannelCount(2);
    pcm.setSampleSize(16);
    pcm.setSampleType(QAudioFormat::SignedInt);
    pcm.setByteOrder(QAudioFormat::LittleEndian);
    pcm.setCodec(QStringLiteral("audio/pcm"));
    QTest::newRow("16-bit signed little-endian PCM") << pcm << true;
    QAudioFormat f = pcm;
    f.setChannelCount(1);
    QTest::newRow("mono") << f << true;
    f = pcm;
    f.setSampleSize(8);
    f.setSampleType(QAudioFormat::UnSignedInt);
    QTest::newRow("8-bit unsigned") << f << false;
    f = pcm;
    f.setSampleSize(32);
    f.setSampleType(QAudioFormat::Float);
    QTest::newRow("32-bit float") << f << false;
    f = pcm;
    f.setSampleType(QAudioFormat::UnSignedInt);
    QTest::newRow("16-bit unsigned") << f << false;
    f = pcm;
    f.setByteOrder(QAudioFormat::BigEndian);
    QTest::newRow("big-endian") << f << false;
    f = pcm;
    f.setCodec(QStringLiteral("audio/x-alaw"));
    QTest::newRow("another codec") << f << false;
    // With no audio server the default output is a null device with no format at all.
    QTest::newRow("nearest of no output") << QAudioDeviceInfo::defaultOutputDevice().nearestFormat(pcm) << false;
}

void TestCamera::formatRule()
{
    QFETCH(QAudioFormat, format);
    QFETCH(bool, scalable);
    QCOMPARE(isScalableFormat(format), scalable);
}

void TestCamera::tickSteps_data()
{
    using S = PlayerStep;
    // The word is a set of bits: 1 starts, 2 reloads, 4 stops. The steps of the bits that are set
    // are joined in that order, so 6 gives the four reload steps and then the two of the stop.
    QTest::addColumn<int>("word");
    QTest::addColumn<QList<PlayerStep>>("steps");
    // The devices are stopped before the searches and started after them, so that a search can
    // replace the input while nothing streams.
    const QList<PlayerStep> reload{S::StopAll, S::FindCamera, S::FindAudioInput, S::StartAll};
    const QList<PlayerStep> stop{S::StopAll, S::StopTimer};
    // A word of 0 yields no steps, so a tick without a request leaves the devices alone.
    QTest::newRow("none") << 0 << QList<PlayerStep>{};
    QTest::newRow("start") << 1 << QList<PlayerStep>{S::StartAll};
    QTest::newRow("reload") << 2 << reload;
    QTest::newRow("stop") << 4 << stop;
    QTest::newRow("start, reload") << 3 << (QList<PlayerStep>{S::StartAll} + reload);
    QTest::newRow("reload, stop") << 6 << (reload + stop);
    QTest::newRow("all three") << 7 << (QList<PlayerStep>{S::StartAll} + reload + stop);
}

void TestCamera::tickSteps()
{
    QFETCH(int, word);
    QFETCH(QList<PlayerStep>, steps);
    QCOMPARE(playerTickSteps(word), steps);
}

void TestCamera::requestsAndTicks()
{
    Camera player;
    auto* reload = player.findChild<QPushButton*>(QStringLiteral("reloadButton"));
    auto* closeButton = player.findChild<QPushButton*>(QStringLiteral("closeButton"));

    // A start request sets the word and starts the timer, but no step is taken before the tick.
    // The tick uses up the word and leaves the timer going; of the three requests, only a stop
    // ends it.
    player.startPreview();
    QCOMPARE(player.requestWord(), 1);
    QVERIFY(player.timerRunning());
    QVERIFY(tick(player));
    QCOMPARE(player.requestWord(), 0);
    QVERIFY(player.timerRunning());

    // No devices exist in this run, so the reload tick goes through its stop, searches and start
    // with nothing to act on, and must still clear the word and keep the timer.
    reload->click();
    QCOMPARE(player.requestWord(), 2);
    QVERIFY(tick(player));
    QCOMPARE(player.requestWord(), 0);
    QVERIFY(player.timerRunning());

    // Each request replaces the word: Close after Reload leaves only the stop.
    player.show();
    reload->click();
    // Close hides the window at once but leaves the stop itself to the next tick. The timer
    // therefore has to keep running until that tick, which then stops it.
    closeButton->click();
    QCOMPARE(player.requestWord(), 4);
    QVERIFY(!player.isVisible());
    QVERIFY(player.timerRunning());
    QVERIFY(tick(player));
    QCOMPARE(player.requestWord(), 0);
    QVERIFY(!player.timerRunning());

    QCloseEvent frameClose;
    // A new QCloseEvent counts as accepted. Ignoring it first makes the check below prove that the
    // player accepted it.
    frameClose.ignore();
    QCoreApplication::sendEvent(&player, &frameClose);
    QVERIFY(frameClose.isAccepted());
    QCOMPARE(player.requestWord(), 4);

    // The stop requested by the close event is still pending here. The new start replaces it, so
    // the word is 1 and not 5, and the tick to come would not stop the player.
    player.startPreview();
    QCOMPARE(player.requestWord(), 1);
    QVERIFY(player.timerRunning());
    // The reverse case: a stop that follows a start before any tick leaves just the stop.
    player.requestStop();
    QCOMPARE(player.requestWord(), 4);
    QVERIFY(tick(player));
    QVERIFY(!player.timerRunning());
}

void TestCamera::openRule()
{
    // A null player is accepted and ignored.
    openPlayerWindow(nullptr);

    // The owner is declared first, so both players are destroyed before it and leave its list of
    // children. In the other order the owner would delete objects that live on the stack.
    QWidget owner;
    Camera hidden(&owner);
    QCOMPARE(hidden.windowType(), Qt::Dialog);
    // Opening turns the dialog into an ordinary window, asks for a start and shows it. The parent
    // must survive the change of window type, since ownership depends on it.
    openPlayerWindow(&hidden);
    QCOMPARE(hidden.windowType(), Qt::Window);
    QCOMPARE(hidden.requestWord(), 1);
    QVERIFY(hidden.timerRunning());
    QVERIFY(hidden.isVisible());
    QCOMPARE(hidden.parentWidget(), &owner);

    // For a player that is already visible, opening changes nothing: it keeps its window type, and
    // no start request reaches a preview that may be running.
    Camera shown(&owner);
    shown.show();
    openPlayerWindow(&shown);
    QCOMPARE(shown.windowType(), Qt::Dialog);
    QCOMPARE(shown.requestWord(), 0);
    QVERIFY(!shown.timerRunning());
    QVERIFY(shown.isVisible());
}

void TestCamera::mainWindowHasNoPlayer()
{
    auto players = [] {
        int count = 0;
        for (QWidget* w : QApplication::allWidgets())
            count += qobject_cast<Camera*>(w) ? 1 : 0;
        return count;
    };
    // Not zero, because the player shared by the table rows is alive, so the check compares counts
    // from before and after.
    const int before = players();
    WindowHarness h;
    h.start();
    Ui_updatesdialog* ui = h.window->form();
    // isHidden() tells that the button itself was hidden, whether or not its window is on screen.
    QVERIFY(ui->openPlayerBtn->isHidden());
    // click() is not held back by a button being hidden, so a connected handler would run here and
    // could create a player.
    ui->openPlayerBtn->click();
    QVERIFY(ui->openPlayerBtn->isHidden());
    QCOMPARE(players(), before);
}

void TestCamera::audioAgainstPulseAudio()
{
    // Without the server program the test fails rather than being skipped. The tools pactl, pacat
    // and parec are needed by the child run too.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty(),
             "the audio cases need pulseaudio and pulseaudio-utils");
    // QSignalSpy stores signal arguments as QVariant, so the type of the second argument of
    // finished must be registered before the spy is made.
    qRegisterMetaType<QProcess::ExitStatus>();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(PulseChildVariable), QStringLiteral("1"));
    // The audio libraries allocate constantly while streaming; a full unwind at every
    // allocation makes the sanitizer build take minutes for seconds of sound.
    QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    asan.replace(QStringLiteral("fast_unwind_on_malloc=0"), QStringLiteral("fast_unwind_on_malloc=1"));
    // A variable that is unset or empty is left as it is, instead of being passed on as an empty
    // setting.
    if (!asan.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    // Started without arguments, so the child runs all of its audio tests even when this run was
    // asked for a single function.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));
    // Waiting in the event loop lets QProcess keep reading what the child prints, so the child
    // cannot stall on a full pipe. The 800 s lie below the 850 s that main() sets for a test
    // function, so this wait gives up first and the output can still be shown.
    QVERIFY(finished.wait(800000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        qWarning().noquote() << output;
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

// ---- The audio path, run as a child of the test above ----

class TestCameraAudio : public QObject
{
    Q_OBJECT

public:
    // Stops the processes while the members that their handlers write to still exist. After a
    // normal run cleanupTestCase() has been called already, and the second call finds null
    // pointers or stopped tools and does nothing.
    ~TestCameraAudio() override { cleanupTestCase(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void findsPyloAtConstruction();
    void toneFollowsTheSlider();
    void requestsOnRealDevices();
    void reloadFindsALateSource();

private:
    void stopTools();
    // Runs pactl; false, with what it said in m_pactlFailure, when it failed.
    bool pactl(const QStringList& args);
    static bool stopProcess(QProcess* process);
    bool serverRunning() const { return m_server && m_server->state() == QProcess::Running; }
    // That the server runs, or how it ended.
    QString serverState() const;
    QByteArray serverLog() const;
    // What the server logged since the last time shown, after a failure.
    void showServerLog();
    // Waits, events processed, until `done` holds; false on time-out or once the server
    // has gone, as nothing will change then.
    bool waitServed(const std::function<bool()>& done, int realTimeoutMs) const;
    QString failedWait(const char* expression, const QString& detail) const;
    // Scans what the recorder got since `from` for `frames` frames in a row within
    // `tolerance` of `level`; it resumes where it stopped, so waiting stays cheap.
    struct RunWatch {
        // Byte offset in m_recorded of the next sample to check. It has to be even, or the bytes
        // of two samples would be mixed.
        int pos;
        int level;
        int tolerance;
        int frames;
        // Samples in a row that fit so far, kept between calls so that a run may span several
        // arrivals of data.
        int run = 0;
    };
    bool hasRun(RunWatch& watch) const;

    // Declared first and so destroyed last: the server's socket, configuration and log lie in it.
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    QByteArray m_serverOutput;  // before its log file is open, and anything it prints
    int m_serverLogShown = 0;  // bytes of serverLog()
    QString m_pactlFailure;
    std::unique_ptr<QProcess> m_tone;
    std::unique_ptr<QProcess> m_recorder;
    // Grows for as long as the recorder runs and is not cleared, so that the offsets held in a
    // RunWatch stay valid.
    QByteArray m_recorded;
    std::unique_ptr<Camera> m_player;  // made once: building one is slow under the sanitizers
};

// Waits for `expression` while the test's server runs; a server that has gone fails the
// test at once, saying how it ended; cleanup() then shows its log.
#define QTRY_VERIFY_SERVED(expression, detail, timeout)                                    \
    QVERIFY2(waitServed([&] { return bool(expression); }, timeout), qPrintable(failedWait(#expression, detail)))

namespace {
constexpr int ToneLevel = 10000;
constexpr int Rate = 8000;  // what Qt's nearest format picks for an open rate, so nothing resamples
// Shared by pacat and parec, so that both ends use the layout of samples() and hasRun(): bare
// 16-bit little-endian stereo at the rate of the sinks.
const QStringList PcmArgs{QStringLiteral("--format=s16le"), QStringLiteral("--rate=8000"), QStringLiteral("--channels=2"),
                          QStringLiteral("--raw"), QStringLiteral("--latency-msec=50")};
// Used by the server script and again by pactl in reloadFindsALateSource(), so the source that
// comes back is the same as the one unloaded.
const QStringList RemapArgs{QStringLiteral("module-remap-source"), QStringLiteral("source_name=Pylo"),
                            QStringLiteral("master=feed.monitor")};
}

void TestCameraAudio::initTestCase()
{
    // QVERIFY leaves the function at the point of failure, and cleanup() belongs to the test
    // functions, not to this one. The guard shows the log on whichever way out is taken.
    const auto showLogOnFailure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            showServerLog();
    });
    QVERIFY(m_dir.isValid());
    const QString dir = m_dir.path();
    QFile script(dir + QStringLiteral("/server.pa"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The path of the sound: pacat plays into the sink feed, whose monitor is offered as the
    // source Pylo; the player reads that and plays to speakers, the default sink; parec records
    // the monitor of speakers. Neither sink needs a sound card.
    script.write(QStringLiteral("load-module module-native-protocol-unix socket=%1/native auth-anonymous=1\n"
                                "load-module module-null-sink sink_name=speakers rate=%2 channels=2\n"
                                "load-module module-null-sink sink_name=feed rate=%2 channels=2\n"
                                "load-module %3\n"
                                "set-default-sink speakers\n")
                     .arg(dir)
                     .arg(Rate)
                     .arg(RemapArgs.join(QLatin1Char(' ')))
                     .toUtf8());
    script.close();
    QFile clientConfig(dir + QStringLiteral("/client.conf"));
    QVERIFY(clientConfig.open(QIODevice::WriteOnly));
    // A client that cannot reach the test's server must fail rather than start a server of its
    // own.
    clientConfig.write("autospawn = no\n");
    clientConfig.close();

    // A configuration of its own, so no daemon.conf of the user's or the system's applies;
    // the command line below holds the rest. The kernel kills a real-time thread that
    // overruns RLIMIT_RTTIME; none runs real-time here, and no such limit is set either.
    QFile daemonConfig(dir + QStringLiteral("/daemon.conf"));
    QVERIFY(daemonConfig.open(QIODevice::WriteOnly));
    daemonConfig.write("rlimit-rttime = -1\n");
    daemonConfig.close();

    QProcessEnvironment serverEnv = QProcessEnvironment::systemEnvironment();
    serverEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    serverEnv.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir);
    serverEnv.insert(QStringLiteral("PULSE_STATE_PATH"), dir + QStringLiteral("/state"));
    serverEnv.insert(QStringLiteral("PULSE_CONFIG_PATH"), dir);
    serverEnv.insert(QStringLiteral("PULSE_CONFIG"), daemonConfig.fileName());
    // The parent run points PULSE_SERVER at a socket where nothing listens, and this process
    // inherited that. The server must not be given it.
    serverEnv.remove(QStringLiteral("PULSE_SERVER"));
    serverEnv.remove(QStringLiteral("DISPLAY"));
    m_server = std::make_unique<QProcess>();
    m_server->setProcessEnvironment(serverEnv);
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_server.get(), &QProcess::readyRead, this, [this] { m_serverOutput += m_server->readAll(); });
    // Only the script's unix socket, no network; as root it must be told it is no system
    // daemon. It stays up on a loaded machine: no real-time threads or high priority, no
    // CPU limiter, no exit when idle or when a client asks. No shared memory with its
    // clients either: on a busy machine PulseAudio 16 loses track of a client's memfd
    // block and aborts when the stream goes ("Assertion 'pa_hashmap_remove(import->blocks,
    // ...)' failed"); these streams are small enough for the socket. It logs to a file,
    // which it never waits on, as it would on a full pipe while this test is busy.
    m_server->start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=false"),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--disallow-exit=yes"), QStringLiteral("--no-cpu-limit=yes"),
                     QStringLiteral("--disable-shm=yes"),
                     QStringLiteral("--realtime=false"), QStringLiteral("--high-priority=false"),
                     QStringLiteral("--log-target=file:") + dir + QStringLiteral("/server.log"),
                     QStringLiteral("--log-level=info"), QStringLiteral("--log-time=yes"), QStringLiteral("-F"),
                     script.fileName()});
    QVERIFY2(m_server->waitForStarted(60000), qPrintable(m_server->errorString()));
    // waitForStarted() only tells that the process exists. The log line tells that the server has
    // finished its start-up, with the modules of the script loaded.
    QTRY_VERIFY_SERVED(serverLog().contains("Daemon startup complete"), QStringLiteral("not up"), 120000);

    // Before Qt's first look at the audio devices: it connects once.
    qputenv("XDG_RUNTIME_DIR", dir.toLocal8Bit());
    // Replaces the address inherited from the parent run with the socket named in the server
    // script.
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.toLocal8Bit() + "/native");
    qputenv("PULSE_CLIENTCONFIG", clientConfig.fileName().toLocal8Bit());
    qputenv("PULSE_COOKIE", (dir + QStringLiteral("/cookie")).toLocal8Bit());
    // Proves that Qt has reached this server and sees the source, so that a later test failing to
    // find it can be blamed on the player.
    QTRY_VERIFY_SERVED(audioInputNames().contains(QStringLiteral("Pylo")), audioInputNames().join(", "), 60000);
    QCOMPARE(QAudioDeviceInfo::defaultOutputDevice().deviceName(), QStringLiteral("speakers"));
}

void TestCameraAudio::cleanupTestCase()
{
    // The player goes first, while the server its streams are connected to still runs, then the
    // tools, and the server last.
    m_player.reset();
    stopTools();
    // Nobody has stopped the server yet at this point, so if it is not running it ended on its own
    // and its log is worth showing.
    if (m_server && !serverRunning())
        showServerLog();
    stopProcess(m_server.get());
    m_server.reset();
}

void TestCameraAudio::init()
{
    // Fails a test at its start when an earlier one has lost the server, with the reason, instead
    // of letting its waits and device checks fail less clearly.
    QVERIFY2(serverRunning(), qPrintable(serverState()));
}

void TestCameraAudio::cleanup()
{
    // A failure here may be the server's.
    if (QTest::currentTestFailed())
        showServerLog();
}

QByteArray TestCameraAudio::serverLog() const
{
    QFile file(m_dir.path() + QStringLiteral("/server.log"));
    QByteArray log = m_serverOutput;
    // The file may not exist yet while the server starts. Then the result is just what it has
    // printed.
    if (file.open(QIODevice::ReadOnly))
        log += file.readAll();
    return log;
}

void TestCameraAudio::showServerLog()
{
    if (!m_server)
        return;
    // One copy serves both the text shown and the new mark, so lines logged in the meantime are
    // kept for the next time.
    const QByteArray log = serverLog();
    // The three texts go into a single arg() call, which fills all places at once. Chained calls
    // could take a percent sign and digit within the log for a place marker.
    qWarning().noquote() << QStringLiteral("%1; its log%2:\n%3")
                                .arg(serverState(), m_serverLogShown ? QStringLiteral(" since the last shown") : QString(),
                                     QString::fromLocal8Bit(log.mid(m_serverLogShown)));
    m_serverLogShown = log.size();
}

QString TestCameraAudio::serverState() const
{
    if (!m_server)
        return QStringLiteral("the PulseAudio server was not started");
    if (serverRunning())
        return QStringLiteral("the PulseAudio server runs");
    QString how;
    // Asked first, because a process that did not start has no exit status or code to speak of.
    // After a crash QProcess on Unix gives the signal number as the exit code, which strsignal()
    // then names.
    if (m_server->error() == QProcess::FailedToStart)
        how = m_server->errorString();
    else if (m_server->exitStatus() == QProcess::CrashExit)
        how = QStringLiteral("killed by signal %1 (%2)")
                  .arg(m_server->exitCode())
                  .arg(QString::fromLocal8Bit(strsignal(m_server->exitCode())));
    else
        how = QStringLiteral("exited with code %1").arg(m_server->exitCode());
    return QStringLiteral("the PulseAudio server has gone: ") + how;
}

bool TestCameraAudio::waitServed(const std::function<bool()>& done, int realTimeoutMs) const
{
    QDeadlineTimer deadline(realTimeoutMs);
    // The condition is tested before the server and the deadline, so a wait whose condition holds
    // succeeds even if the server has just ended.
    while (!done()) {
        if (!serverRunning() || deadline.hasExpired())
            return false;
        // Processes events as well as pausing. The recorder's output, the refill of the tone and
        // the player's timer all depend on the event loop, so a plain sleep would keep the
        // condition from coming true.
        QTest::qWait(10);
    }
    return true;
}

QString TestCameraAudio::failedWait(const char* expression, const QString& detail) const
{
    // waitServed() returns the same false for a lost server and a time-out. This tells them apart,
    // and gives the caller's detail for a time-out only.
    if (!serverRunning())
        return QStringLiteral("waiting for %1: %2").arg(QLatin1String(expression), serverState());
    return QStringLiteral("'%1' still false: %2").arg(QLatin1String(expression), detail);
}

void TestCameraAudio::findsPyloAtConstruction()
{
    // The two tests that follow use this player, so this one must run before them; they check the
    // pointer first, in case it did not.
    m_player = std::make_unique<Camera>();
    Camera& player = *m_player;
    QCOMPARE(player.inputDevice().deviceName(), QStringLiteral("Pylo"));
    QVERIFY(player.input());
    QVERIFY(player.output());
    // Construction finds and sets up both streams but does not start them; that takes a start
    // request and a tick.
    QCOMPARE(player.input()->state(), QAudio::StoppedState);
    QCOMPARE(player.output()->state(), QAudio::StoppedState);
    QCOMPARE(player.output()->format().sampleSize(), 16);
    QCOMPARE(player.output()->format().sampleRate(), Rate);
    // There is no camera of the expected name here, so the audio path has to work without one.
    QVERIFY(!player.currentCamera());
    QCOMPARE(player.requestWord(), 0);
    QVERIFY(!player.timerRunning());
}

bool TestCameraAudio::hasRun(RunWatch& watch) const
{
    // Takes whole samples only; half a sample at the end waits for its other byte, and pos stays
    // on it for the next call.
    for (; watch.pos + 1 < m_recorded.size(); watch.pos += 2) {
        const int sample = qFromLittleEndian<qint16>(m_recorded.constData() + watch.pos);
        // One sample outside the tolerance sets the count back to 0. For level 5050 and tolerance
        // 100, samples from 4950 to 5150 count.
        watch.run = qAbs(sample - watch.level) <= watch.tolerance ? watch.run + 1 : 0;
        // The run counts samples of both channels, two to a frame: 4000 frames need 8000 samples
        // in a row.
        if (watch.run >= 2 * watch.frames)
            return true;
    }
    return false;
}

void TestCameraAudio::toneFollowsTheSlider()
{
    // The tone: constant samples of 10000 into the feed sink, topped up as pacat takes them.
    const QByteArray second = samples(QVector<qint16>(2 * Rate, qint16(ToneLevel)));
    m_tone = std::make_unique<QProcess>();
    QProcess* tone = m_tone.get();
    // Adds a second of tone whenever less than a second is queued, so the queue stays below two
    // seconds and the tone has no gaps. The lambda outlives this function in the connection, so it
    // holds its own copy of the samples.
    auto topUp = [tone, second] {
        while (tone->state() == QProcess::Running && tone->bytesToWrite() < second.size())
            tone->write(second);
    };
    connect(tone, &QProcess::bytesWritten, this, topUp);
    tone->start(QStringLiteral("pacat"), QStringList{QStringLiteral("--playback"), QStringLiteral("--device=feed")} + PcmArgs);
    QVERIFY2(tone->waitForStarted(60000), qPrintable(tone->errorString()));
    // The first write has to be made by hand, as bytesWritten comes only after something has been
    // written.
    topUp();

    m_recorder = std::make_unique<QProcess>();
    QProcess* recorder = m_recorder.get();
    connect(recorder, &QProcess::readyReadStandardOutput, this, [this, recorder] { m_recorded += recorder->readAllStandardOutput(); });
    recorder->start(QStringLiteral("parec"), QStringList{QStringLiteral("--device=speakers.monitor")} + PcmArgs);
    QVERIFY2(recorder->waitForStarted(60000), qPrintable(recorder->errorString()));

    QVERIFY(m_player);
    Camera& player = *m_player;
    auto* slider = player.findChild<QSlider*>(QStringLiteral("horizontalSlider"));
    QVERIFY(player.input());
    // No step is taken before the tick, so the input leaves the stopped state only after it.
    player.startPreview();
    QVERIFY(tick(player));
    QVERIFY(player.input()->state() != QAudio::StoppedState);

    struct Step {
        int slider;
        int level;
        int frames;  // how long the level must hold; silence longer, as a pause would also be silent
    };
    // At slider 50 the tone of 10000 becomes 10000 * 50 / 99, cut to 5050; at 0 it is silence, at
    // 99 unchanged. Neighbouring steps differ by far more than the tolerance of 100, so sound
    // still on its way from the step before breaks a run and cannot count for the new one.
    const Step steps[] = {{50, 5050, Rate / 2}, {0, 0, Rate}, {99, ToneLevel, Rate / 2}, {50, 5050, Rate / 2}};
    for (const Step& step : steps) {
        slider->setValue(step.slider);
        // Rounded down to a whole 4-byte frame, so that the scan begins at a left sample: 32003
        // recorded bytes give 32000.
        const int from = m_recorded.size() & ~3;
        RunWatch watch{from, step.level, 100, step.frames};
        QTRY_VERIFY_SERVED(hasRun(watch),
                           QStringLiteral("slider %1: no steady %2 among %3 recorded bytes, tone %4, recorder %5")
                               .arg(step.slider)
                               .arg(step.level)
                               .arg(m_recorded.size() - from)
                               .arg(int(tone->state()))
                               .arg(int(recorder->state())),
                           60000);
    }
    // Leaves the player stopped with its timer off, as the next test starts from there with the
    // same player.
    player.findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    QVERIFY(tick(player));
    QVERIFY(!player.timerRunning());
    stopTools();
}

void TestCameraAudio::requestsOnRealDevices()
{
    QVERIFY(m_player);
    Camera& player = *m_player;
    auto* reload = player.findChild<QPushButton*>(QStringLiteral("reloadButton"));
    auto* closeButton = player.findChild<QPushButton*>(QStringLiteral("closeButton"));
    QAudioOutput* output = player.output();
    QVERIFY(player.input() && output);

    // The window has not been shown so far, so opening it makes a start request; for a visible
    // window it would do nothing.
    openPlayerWindow(&player);
    QVERIFY(tick(player));
    QVERIFY(player.input()->state() != QAudio::StoppedState);
    QVERIFY(output->state() != QAudio::StoppedState);

    // Reload: everything stops, both searches make a new input, and everything starts again.
    QPointer<QAudioInput> before = player.input();
    reload->click();
    QVERIFY(tick(player));
    QVERIFY(player.input() != before);
    // The old input need not be gone when the tick returns. The wait processes events, so a
    // deletion put off until then also counts.
    QTRY_VERIFY_SERVED(!before, QStringLiteral("the old input is still there"), 60000);
    QCOMPARE(player.inputDevice().deviceName(), QStringLiteral("Pylo"));
    QVERIFY(player.input()->state() != QAudio::StoppedState);
    // Reload looks for the camera and the audio input only, so the output stays the same object
    // and is merely stopped and started.
    QCOMPARE(player.output(), output);
    QVERIFY(output->state() != QAudio::StoppedState);

    // Reload then Close before the tick: only the stop, no search.
    before = player.input();
    reload->click();
    closeButton->click();
    QVERIFY(tick(player));
    // The same input, still alive, shows that the reload was dropped: its search would have made a
    // new one.
    QCOMPARE(player.input(), before.data());
    QCOMPARE(player.input()->state(), QAudio::StoppedState);
    QCOMPARE(output->state(), QAudio::StoppedState);
    QVERIFY(!player.timerRunning());
    QVERIFY(!player.isVisible());

    // Opening again starts everything anew.
    openPlayerWindow(&player);
    QVERIFY(player.isVisible());
    QVERIFY(tick(player));
    QVERIFY(player.input()->state() != QAudio::StoppedState);
    QVERIFY(output->state() != QAudio::StoppedState);
}

void TestCameraAudio::reloadFindsALateSource()
{
    // Takes the source away before a player is built, so that its search at construction finds
    // nothing.
    QVERIFY2(pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")}), qPrintable(m_pactlFailure));
    QTRY_VERIFY_SERVED(!audioInputNames().contains(QStringLiteral("Pylo")), audioInputNames().join(", "), 60000);

    // A player of its own, because the shared one was built while the source was there.
    Camera player;
    QVERIFY(player.inputDevice().isNull());
    QVERIFY(!player.input());

    QVERIFY2(pactl(QStringList{QStringLiteral("load-module")} + RemapArgs), qPrintable(m_pactlFailure));
    QTRY_VERIFY_SERVED(audioInputNames().contains(QStringLiteral("Pylo")), audioInputNames().join(", "), 60000);
    // The player does not pick up the new source by itself; it takes a reload.
    QVERIFY(!player.input());
    // Starts the timer. The click then replaces the start request by a reload, whose last step
    // starts the devices, so one tick both finds the source and sets it going.
    player.startPreview();
    player.findChild<QPushButton*>(QStringLiteral("reloadButton"))->click();
    QVERIFY(tick(player));
    QCOMPARE(player.inputDevice().deviceName(), QStringLiteral("Pylo"));
    QVERIFY(player.input());
    QVERIFY(player.input()->state() != QAudio::StoppedState);
}

bool TestCameraAudio::pactl(const QStringList& args)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("pactl"), args);
    // Also false when pactl could not be started, so that case ends in the failure message below
    // as well.
    const bool done = tool.waitForFinished(60000);
    if (done && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    m_server->waitForFinished(1000);  // reaps a server that has just died, so the message says so
    m_pactlFailure = QStringLiteral("pactl %1 failed: %2\n%3")
                         .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(tool.readAll()),
                              serverState());
    return false;
}

bool TestCameraAudio::stopProcess(QProcess* process)
{
    // A null pointer or a process that has ended counts as stopped, so callers need not know how
    // far the set-up came.
    if (!process || process->state() == QProcess::NotRunning)
        return true;
    // Asks the process to end first, and kills it only if it is still there after a minute.
    process->terminate();
    if (process->waitForFinished(60000))
        return true;
    process->kill();
    return process->waitForFinished(60000);
}

// Ends the two processes but keeps their objects, so a later call or the destructor can run this
// again without harm.
void TestCameraAudio::stopTools()
{
    stopProcess(m_tone.get());
    stopProcess(m_recorder.get());
}

int main(int argc, char** argv)
{
    const bool audioChild = qEnvironmentVariableIsSet(PulseChildVariable);
    // Lives until main() returns, so the client configuration in it stays readable for as long as
    // the application runs.
    QTemporaryDir noServer;
    if (!audioChild) {
        // No audio server here, and none started on our behalf.
        QFile config(noServer.path() + QStringLiteral("/client.conf"));
        if (config.open(QIODevice::WriteOnly))
            config.write("autospawn = no\n");
        // A socket path in a new, empty directory: nothing listens there, so connecting fails
        // whatever server the user has running.
        qputenv("PULSE_SERVER", QByteArray("unix:") + noServer.path().toLocal8Bit() + "/none");
        qputenv("PULSE_CLIENTCONFIG", config.fileName().toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", noServer.path().toLocal8Bit());
    }
    // The audio cases run real time under the sanitizers on a busy machine; the test
    // program's own time limit (900 s) bounds them.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "850000");
    QApplication app(argc, argv);
    // Fixes the resolution used for fonts, so that sizes checked by the tests do not depend on the
    // screen.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    if (audioChild) {
        TestCameraAudio test;
        return QTest::qExec(&test, argc, argv);
    }
    // Like the child's test object, created after the application and destroyed before it, since
    // its widgets need a living QApplication.
    TestCamera test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_camera.moc"
