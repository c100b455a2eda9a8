/*
 * Plays a capture device, picked by its name, in a window: the picture goes to the viewfinder, the
 * sound is read, scaled to the volume and written to the default output. The window's controls do
 * not touch the devices themselves; they set `request`, and the next timer tick turns it into
 * steps and runs them in order. The constructor only finds the devices, so nothing plays until
 * startPreview has started the timer. From then on each readyRead of the input stream moves one
 * block of sound through readMore.
 */
#include "camera.h"
#include "ui_camera.h"
#include "settingslog.h"

#include <QAudioInput>
#include <QAudioOutput>
#include <QCameraViewfinder>
#include <QCloseEvent>
#include <QIODevice>
#include <QTimer>
#include <QtEndian>

namespace {
// Kept at least as large as MaxReadBytes, or passScaledSamples would cut requests to the buffer
// size and could split a frame.
constexpr int SampleBufferBytes = 16384;
constexpr qint64 MaxReadBytes = 4096;
constexpr int TickMs = 500;
}

bool isPlayerCamera(const QString& description)
{
    return description == QLatin1String("Pylo");
}

bool isPlayerAudioInput(const QString& deviceName)
{
    return deviceName == QLatin1String("Digital Audio Interface (Pylo)") || deviceName == QLatin1String("Pylo");
}

// The channel count is free because each sample is scaled on its own, whatever channel it belongs
// to.
bool isScalableFormat(const QAudioFormat& format)
{
    return format.codec() == QLatin1String("audio/pcm") && format.sampleSize() == 16
        && format.sampleType() == QAudioFormat::SignedInt && format.byteOrder() == QAudioFormat::LittleEndian
        && format.channelCount() > 0;
}

// Volume 99 leaves a sample unchanged and 0 silences it; 1000 at volume 50 gives 50000 / 99 = 505.
// The bounds keep the result within 16 bits if the volume goes past 99.
int scaledSample(int sample, int volume)
{
    // C++ integer division already truncates toward zero.
    return qBound(-32768, sample * volume / 99, 32767);
}

// Rounds down to whole frames of 16-bit samples, so that a read does not end between two channels.
// With 2 channels a frame is 4 bytes: 7 ready bytes give 4, and 5000 are first capped to 4096. A
// channel count below 1 is taken as 1.
qint64 wholeFrameRequest(qint64 bytesReady, int channels)
{
    const qint64 frame = 2 * qMax(1, channels);
    const qint64 wanted = qMin(bytesReady, MaxReadBytes);
    return wanted > 0 ? wanted - wanted % frame : 0;
}

// Scales in place in `buffer` and returns the bytes read, not those written. Without an output the
// input is still drained.
qint64 passScaledSamples(QIODevice* input, qint64 request, int volume, QByteArray& buffer, QIODevice* output)
{
    if (!input)
        return 0;
    request = qMin(request, qint64(buffer.size()));
    if (request <= 0)
        return 0;
    char* data = buffer.data();
    const qint64 got = input->read(data, request);
    if (got <= 0)
        return 0;
    // An odd last byte has no partner to form a sample, so it is passed on unscaled.
    for (qint64 i = 0; i + 1 < got; i += 2) {
        const qint16 sample = qFromLittleEndian<qint16>(data + i);
        qToLittleEndian<qint16>(qint16(scaledSample(sample, volume)), data + i);
    }
    if (output)
        output->write(data, got);
    return got;
}

// The order of the tests is the order of the steps. Stop comes last, so a word with both start and
// stop ends with everything stopped and the timer off.
QList<PlayerStep> playerTickSteps(int requestWord)
{
    QList<PlayerStep> steps;
    if (requestWord & Camera::StartRequest)
        steps << PlayerStep::StartAll;
    if (requestWord & Camera::ReloadRequest)
        steps << PlayerStep::StopAll << PlayerStep::FindCamera << PlayerStep::FindAudioInput << PlayerStep::StartAll;
    if (requestWord & Camera::StopRequest)
        steps << PlayerStep::StopAll << PlayerStep::StopTimer;
    return steps;
}

Camera::Camera(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::Camera>())
    , audioOutputDevice(QAudioDeviceInfo::defaultOutputDevice())
    , sampleBuffer(SampleBufferBytes, '\0')
{
    // Has to come before findCamera, which attaches the camera to the viewfinder created here.
    ui->setupUi(this);
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &Camera::onTimerTimeout);
    findCamera();
    findAudioInput();
}

Camera::~Camera()
{
    stopAll();
    // While the player is whole: an audio device's destructor runs an event loop.
    camera.reset();
    audioInput.reset();
    audioOutput.reset();
}

void Camera::startPreview()
{
    // Assigned, not or-ed, so a stop still pending from a window just closed is dropped. Playback
    // begins at the first tick, 500 ms later.
    request = StartRequest;
    timer->start(TickMs);
}

void Camera::requestStop()
{
    // Takes effect at the next tick, so it needs the timer to be running.
    request = StopRequest;
}

int Camera::scaleSample(int sample)
{
    return scaledSample(sample, volume);
}

bool Camera::timerRunning() const
{
    return timer->isActive();
}

void Camera::on_closeButton_clicked()
{
    close();
}

void Camera::on_reloadButton_clicked()
{
    request = ReloadRequest;
}

void Camera::on_horizontalSlider_valueChanged(int value)
{
    volume = value;
}

void Camera::readMore()
{
    if (!audioInput)
        return;
    passScaledSamples(inputStream, wholeFrameRequest(audioInput->bytesReady(), audioFormat.channelCount()), volume,
                      sampleBuffer, outputStream);
}

void Camera::onTimerTimeout()
{
    const QList<PlayerStep> steps = playerTickSteps(request);
    for (PlayerStep step : steps) {
        switch (step) {
        case PlayerStep::StartAll:
            startAll();
            break;
        case PlayerStep::StopAll:
            stopAll();
            break;
        case PlayerStep::FindCamera:
            findCamera();
            break;
        case PlayerStep::FindAudioInput:
            findAudioInput();
            break;
        case PlayerStep::StopTimer:
            timer->stop();
            break;
        }
    }
    // Clearing the bits makes each request run once; later ticks find no steps until a new request
    // is set.
    request &= ~(StartRequest | ReloadRequest | StopRequest);
}

void Camera::updateCameraState(QCamera::State)
{
}

void Camera::updateCameraDevice(QAction*)
{
}

void Camera::updateLockStatus(QCamera::LockStatus, QCamera::LockChangeReason)
{
}

void Camera::closeEvent(QCloseEvent* event)
{
    // The window closes at once, while the devices stop at the next tick.
    request = StopRequest;
    event->accept();
}

bool Camera::findCamera()
{
    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    for (const QCameraInfo& info : cameras)
        qCDebug(lcCamera).noquote() << info.deviceName().toLower() + QStringLiteral("\n Description: ") + info.description();
    for (const QCameraInfo& info : cameras) {
        if (isPlayerCamera(info.description())) {
            setCamera(info);
            return true;
        }
    }
    // A camera set up earlier is kept when no match is found.
    return false;
}

void Camera::setCamera(const QCameraInfo& info)
{
    camera.reset();  // the old one lets the device go before the new one takes it
    camera = std::make_unique<QCamera>(info);
    connect(camera.get(), &QCamera::stateChanged, this, &Camera::updateCameraState);
    camera->setViewfinder(ui->viewfinder);
}

bool Camera::findAudioInput()
{
    const QList<QAudioDeviceInfo> inputs = QAudioDeviceInfo::availableDevices(QAudio::AudioInput);
    for (const QAudioDeviceInfo& info : inputs)
        qCDebug(lcCamera).noquote() << info.deviceName();
    for (const QAudioDeviceInfo& info : inputs) {
        if (isPlayerAudioInput(info.deviceName())) {
            audioInputDevice = info;
            setupAudio();
            return true;
        }
    }
    return false;
}

void Camera::setupAudio()
{
    if (audioInput) {
        // Not from inside this tick: its destructor runs an event loop.
        audioInput.release()->deleteLater();
    }
    audioFormat = QAudioFormat();
    audioFormat.setSampleRate(-1);
    audioFormat.setChannelCount(2);
    audioFormat.setSampleSize(16);
    audioFormat.setSampleType(QAudioFormat::SignedInt);
    audioFormat.setByteOrder(QAudioFormat::LittleEndian);
    audioFormat.setCodec(QStringLiteral("audio/pcm"));
    // The output decides the format and the input is opened with the same one, since samples are
    // passed on without resampling.
    if (!audioOutputDevice.isFormatSupported(audioFormat))
        audioFormat = audioOutputDevice.nearestFormat(audioFormat);
    // This stream came from the input given up above, so it must not be read again; startAll
    // fetches the new one.
    if (inputStream) {
        disconnect(inputStream, nullptr, this, nullptr);
        inputStream = nullptr;
    }
    if (!isScalableFormat(audioFormat)) {
        // Scaling samples of another format as 16-bit ones would only make noise.
        qCWarning(lcCamera) << "Player audio off: the output's nearest format is not 16-bit signed little-endian PCM:"
                 << audioFormat;
        return;
    }
    audioInput = std::make_unique<QAudioInput>(audioInputDevice, audioFormat);
    // Kept across reloads, as its device is chosen once in the constructor.
    if (!audioOutput)
        audioOutput = std::make_unique<QAudioOutput>(audioOutputDevice, audioFormat);
}

void Camera::startAll()
{
    // Searching again here picks up a unit that was plugged in after the window was created.
    if (!camera) {
        findCamera();
        findAudioInput();
    }
    if (camera)
        camera->start();
    // Started before the input, so that outputStream is set when the first samples arrive.
    if (audioOutput)
        outputStream = audioOutput->start();
    if (audioInput) {
        inputStream = audioInput->start();
        if (inputStream)
            connect(inputStream, &QIODevice::readyRead, this, &Camera::readMore);
    }
}

void Camera::stopAll()
{
    if (camera)
        camera->stop();
    if (audioInput) {
        // Cut off first, so that stopping the input cannot call readMore.
        if (inputStream)
            disconnect(inputStream, &QIODevice::readyRead, this, &Camera::readMore);
        audioInput->suspend();
        audioInput->stop();
    }
    if (audioOutput) {
        audioOutput->suspend();
        audioOutput->stop();
    }
}

void openPlayerWindow(Camera* player)
{
    // A player already on screen is left alone, so its preview is not started again.
    if (!player || player->isVisible())
        return;
    // Comes before show(), because changing the flags hides a widget.
    player->setWindowFlags(Qt::Window);
    player->startPreview();
    player->show();
}
