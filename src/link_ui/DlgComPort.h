// The port dialog: the user picks the serial port and its line settings.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

class DlgComPort : public QDialog {
    Q_OBJECT

  public:
    enum ControlId {
        IDC_PORT = 1004,
        IDC_BAUD = 1005,
        IDC_DATA = 1006,
        IDC_PARITY = 1007,
        IDC_STOP = 1008,
        IDC_TIMING = 1014, // "按应答通讯（快速）": the reply-driven timing
    };

    explicit DlgComPort(QWidget* parent = nullptr);

    // Shows the dialog modally: fills it with the settings in use, then runs it.
    int DoModal();
    // The steps of opening: sets the port-dialog flag, lists the ports and selects the settings in
    // use (the port, bit rate, parity, data and stop bits and the timing of the last successful
    // open or of the settings file). With no port chosen yet the second port listed is selected.
    void OnInitDialog();
    void OnOK();
    void OnCancel();

    QComboBox* PortList() const { return m_port; }
    QComboBox* BaudList() const { return m_baud; }
    QComboBox* DataList() const { return m_data; }
    QComboBox* ParityList() const { return m_parity; }
    QComboBox* StopList() const { return m_stop; }
    QCheckBox* TimingBox() const { return m_timing; }
    QWidget* Control(int id) const;

    // The serial ports of the machine: on Windows the names under the registry's serial map, elsewhere
    // the devices Qt's port listing finds, the stable names under /dev/serial/by-id and the stored
    // "PORT" device when it exists. The port field also takes a typed path.
    static QStringList EnumerateSerialPorts();
    // Tests replace the listing; an empty function restores it.
    static void SetPortEnumerator(std::function<QStringList()> enumerate);

    // The failure box's line that says why the device could not be opened; empty when the cause
    // is not one of those the port layer tells apart.
    static QString OpenFailureCause(int serialOpenError);

  protected:
    void reject() override; // Escape and the close box
    void closeEvent(QCloseEvent* event) override;

  private:
    QComboBox* m_port;
    QComboBox* m_baud;
    QComboBox* m_data;
    QComboBox* m_parity;
    QComboBox* m_stop;
    QCheckBox* m_timing;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
