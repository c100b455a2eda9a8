#pragma once

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QByteArray>
#include <QCamera>
#include <QCameraInfo>
#include <QDialog>
#include <QList>
#include <QPointer>

#include <memory>

class QAction;
class QAudioInput;
class QAudioOutput;
class QCloseEvent;
class QIODevice;
class QTimer;

namespace Ui {
class Camera;
}

// The names the player takes its devices by, exactly as the unit reports them.
bool isPlayerCamera(const QString& description);
bool isPlayerAudioInput(const QString& deviceName);

// The pass-through scales signed 16-bit little-endian PCM and nothing else.
bool isScalableFormat(const QAudioFormat& format);

// One sample times volume / 99, cut toward zero and kept in 16 bits.
int scaledSample(int sample, int volume);

// The most the pass-through asks for in one read: at most 4096 bytes, whole
// sample frames only, so an odd read can never shift the later samples.
qint64 wholeFrameRequest(qint64 bytesReady, int channels);

// Reads up to `request` bytes from `input` into the start of `buffer`, scales every
// whole sample read by `volume` and writes exactly the bytes read to `output`
// (dropped when there is none). Returns the bytes read, 0 when nothing came.
qint64 passScaledSamples(QIODevice* input, qint64 request, int volume, QByteArray& buffer, QIODevice* output);

// What one tick of the player's timer does for a request word, in order.
enum class PlayerStep { StartAll, StopAll, FindCamera, FindAudioInput, StopTimer };
QList<PlayerStep> playerTickSteps(int requestWord);

// The player window: the unit's video in a viewfinder and its audio passed through to
// the default output at the slider's volume.
class Camera : public QDialog
{
    Q_OBJECT

public:
    enum Request { StartRequest = 1, ReloadRequest = 2, StopRequest = 4 };

    explicit Camera(QWidget* parent = nullptr);
    ~Camera() override;

    void startPreview();
    void requestStop();
    int scaleSample(int sample);

    // Read by the tests.
    int requestWord() const { return request; }
    bool timerRunning() const;
    QCamera* currentCamera() const { return camera.get(); }
    QAudioDeviceInfo inputDevice() const { return audioInputDevice; }
    QAudioInput* input() const { return audioInput.get(); }
    QAudioOutput* output() const { return audioOutput.get(); }

private slots:
    void on_closeButton_clicked();
    void on_reloadButton_clicked();
    void on_horizontalSlider_valueChanged(int value);
    void readMore();
    void onTimerTimeout();
    void updateCameraState(QCamera::State state);
    void updateCameraDevice(QAction* action);
    void updateLockStatus(QCamera::LockStatus status, QCamera::LockChangeReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool findCamera();
    void setCamera(const QCameraInfo& info);
    bool findAudioInput();
    void setupAudio();
    void startAll();
    void stopAll();

    std::unique_ptr<Ui::Camera> ui;
    // Let go by the destructor, in this order; the timer is a child.
    std::unique_ptr<QCamera> camera;
    QAudioDeviceInfo audioInputDevice;
    QAudioDeviceInfo audioOutputDevice;
    QAudioFormat audioFormat;
    std::unique_ptr<QAudioInput> audioInput;
    std::unique_ptr<QAudioOutput> audioOutput;
    // Qt deletes a push-mode stream when its device stops, so these must not dangle.
    QPointer<QIODevice> inputStream;
    QPointer<QIODevice> outputStream;
    int volume = 0;
    QByteArray sampleBuffer;
    QTimer* timer = nullptr;
    int request = 0;
};

// The main window's open rule: a hidden player becomes a window of its own and starts;
// a visible one, or none, is left alone.
void openPlayerWindow(Camera* player);
