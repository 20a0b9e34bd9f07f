// <windows.h> first: the message seam undoes its MessageBox macro.
#ifdef _WIN32
#include <windows.h>
#endif

#include "link_ui/DlgComPort.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QSerialPortInfo>

#include <algorithm>

#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "platform/PortPermission.h"
#include "widgets/DialogUnits.h"
#include "widgets/MessageSeam.h"

namespace {

std::function<QStringList()> g_enumerator;

const char* const kBaudRates[] = {"9600", "14400", "19200", "38400", "56000", "57200", "115200", "128000"};

QComboBox* MakeList(QWidget* parent, int id, const QRect& dlu) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::number(id));
    combo->setProperty("controlId", id);
    // A drop-down list's template height is that of its open list; the closed box keeps its own.
    const QRect px = DialogUnitsToPixels(DialogFont(), dlu);
    combo->setGeometry(px.x(), px.y(), px.width(), combo->sizeHint().height());
    return combo;
}

void MakeLabel(QWidget* parent, int id, const QString& text, const QRect& dlu) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(id));
    label->setProperty("controlId", id);
    const QRect px = DialogUnitsToPixels(DialogFont(), dlu);
    label->setGeometry(px.x(), px.y(), std::max(px.width(), label->sizeHint().width()), px.height());
}

} // namespace

DlgComPort::DlgComPort(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("串口连接"));
    setFont(DialogFont());
    setFixedSize(DialogUnitsToPixels(DialogFont(), QSize(265, 238)));

    MakeLabel(this, 1009, QStringLiteral("端口"), QRect(35, 36, 17, 8));
    m_port = MakeList(this, IDC_PORT, QRect(112, 34, 107, 30));
    // A port the listing does not find (a pseudo-terminal, an adapter's link) can be typed in.
    m_port->setEditable(true);
    m_port->setInsertPolicy(QComboBox::NoInsert);
    m_port->view()->setMinimumWidth(m_port->fontMetrics().horizontalAdvance(QString(44, QLatin1Char('x'))));
    MakeLabel(this, 1010, QStringLiteral("波特率"), QRect(36, 70, 25, 8));
    m_baud = MakeList(this, IDC_BAUD, QRect(114, 67, 107, 30));
    for (const char* b : kBaudRates)
        m_baud->addItem(QString::fromLatin1(b));
    MakeLabel(this, 1011, QStringLiteral("数据位"), QRect(36, 106, 25, 8));
    m_data = MakeList(this, IDC_DATA, QRect(114, 103, 107, 30));
    m_data->addItems({"5", "6", "7", "8"});
    MakeLabel(this, 1012, QStringLiteral("校验位"), QRect(36, 137, 25, 8));
    m_parity = MakeList(this, IDC_PARITY, QRect(114, 134, 107, 30));
    m_parity->addItems({QStringLiteral("无"), QStringLiteral("奇"), QStringLiteral("偶")});
    MakeLabel(this, 1013, QStringLiteral("停止位"), QRect(37, 169, 25, 8));
    m_stop = MakeList(this, IDC_STOP, QRect(114, 166, 107, 30));
    // A sorted list: "2", "1", "0" inserted show as "0", "1", "2".
    QStringList stops = {"2", "1", "0"};
    stops.sort();
    m_stop->addItems(stops);

    m_timing = new QCheckBox(QStringLiteral("按应答通讯（快速）"), this);
    m_timing->setObjectName(QString::number(IDC_TIMING));
    m_timing->setProperty("controlId", static_cast<int>(IDC_TIMING));
    const QRect timingPx = DialogUnitsToPixels(DialogFont(), QRect(36, 194, 185, 10));
    m_timing->setGeometry(timingPx.x(), timingPx.y(),
                          std::max(timingPx.width(), m_timing->sizeHint().width()),
                          std::max(timingPx.height(), m_timing->sizeHint().height()));

    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setObjectName("1");
    m_ok->setGeometry(DialogUnitsToPixels(DialogFont(), QRect(57, 217, 50, 14)));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName("2");
    m_cancel->setGeometry(DialogUnitsToPixels(DialogFont(), QRect(167, 217, 50, 14)));
    connect(m_ok, &QPushButton::clicked, this, &DlgComPort::OnOK);
    connect(m_cancel, &QPushButton::clicked, this, &DlgComPort::OnCancel);
}

QWidget* DlgComPort::Control(int id) const {
    return findChild<QWidget*>(QString::number(id));
}

int DlgComPort::DoModal() {
    OnInitDialog();
    return exec();
}

void DlgComPort::OnInitDialog() {
    g_bPortDlgOpen = 1;
    // The line settings in use (their defaults until a port was opened or the settings file read).
    const QString baud = QString::number(g_SerialSettings.BO.load());
    if (m_baud->findText(baud) < 0) m_baud->addItem(baud); // a rate from the settings file
    m_baud->setCurrentIndex(m_baud->findText(baud));
    m_data->setCurrentIndex(std::clamp(g_SerialSettings.DATA.load() - 5, 0, 3));
    m_parity->setCurrentIndex(std::clamp(g_SerialSettings.PARITY.load(), 0, 2));
    m_stop->setCurrentIndex(std::clamp(g_SerialSettings.STB.load(), 0, 2));
    m_timing->setChecked(ActiveLinkTiming() == LinkTiming::ReplyDriven);
    m_port->clear();
    const QStringList ports = EnumerateSerialPorts();
    // The port in use: its device path, or COMn on Windows.
    QString inUse;
    if (g_SerialSettings.COM != 0) {
#ifdef _WIN32
        inUse = QStringLiteral("COM%1").arg(g_SerialSettings.COM.load());
#else
        inUse = QString::fromStdString(SerialDeviceName(g_SerialSettings.COM));
#endif
    }
    if (ports.isEmpty() && inUse.isEmpty()) {
        MessageBox(this, QStringLiteral("当前无可用串口！"));
        return;
    }
    m_port->addItems(ports);
    if (!inUse.isEmpty()) {
        int index = m_port->findText(inUse, Qt::MatchFixedString);
        if (index < 0) { // not listed (unplugged, or a path the listing does not find): shown all the same
            m_port->addItem(inUse);
            index = m_port->count() - 1;
        }
        m_port->setCurrentIndex(index);
        return;
    }
    // No port chosen yet: the second port is preselected; with a single one nothing is.
    m_port->setCurrentIndex(ports.size() > 1 ? 1 : -1);
}

QString DlgComPort::OpenFailureCause(int serialOpenError) {
    switch (static_cast<SerialOpenError>(serialOpenError)) {
    case SerialOpenError::NoSuchDevice:
        return QStringLiteral("原因：设备不存在（未连接或名称有误）");
    case SerialOpenError::PermissionDenied:
        return QStringLiteral("原因：没有打开该设备的权限");
    case SerialOpenError::InUse:
        return QStringLiteral("原因：串口已被其他程序占用");
    case SerialOpenError::NotSerial:
        return QStringLiteral("原因：该设备不是串口");
    default:
        return {};
    }
}

void DlgComPort::OnOK() {
    // The name shown in the field: a listed port or a typed path.
    if (m_port->currentText().trimmed().isEmpty()) {
        MessageBox(this, QStringLiteral("请选择串口号！"));
        m_port->setFocus();
        return;
    }
    const QString name = m_port->currentText().trimmed();
    const int baud = m_baud->currentText().toInt();
    const int dataBits = m_data->currentIndex() + 5;
    const int parity = m_parity->currentIndex();
    const int stopBits = m_stop->currentIndex();
#ifdef _WIN32
    const QString upper = name.toUpper();
    if (upper.size() <= 3) {
        MessageBox(this, QStringLiteral("串口选项错误！"));
        return;
    }
    const int ok = OpenSerialPort(upper.mid(3).toInt(), baud, parity, dataBits, stopBits);
#else
    // Device paths carry no port number: the path is stored as "PORT".
    const int ok = OpenSerialPortPath(name.toStdString(), baud, parity, dataBits, stopBits);
#endif
    if (ok) {
        // The timing chosen applies from the next transaction on; the settings file keeps the
        // port and the timing (created when the program has none yet).
        SetLinkTiming(m_timing->isChecked() ? LinkTiming::ReplyDriven : LinkTiming::Fixed);
        SaveChosenPortSettings(g_SerialSettings);
        MessageBox(this, QStringLiteral("打开串口成功！"), QStringLiteral("提示"), MB_YESNO);
        g_bPortDlgOpen = 0;
        QueueIntReadTEXT();
    } else {
        g_bPortDlgOpen = 0;
        // The cause the port layer found, and when refused for lack of permission a line that
        // says which group to join.
        QString text = QStringLiteral("打开串口失败 ！");
        const QString cause = OpenFailureCause(static_cast<int>(g_SerialPort.LastOpenError()));
        if (!cause.isEmpty()) text += QLatin1Char('\n') + cause;
#ifndef _WIN32
        const std::string hint = PortPermissionHint(name.toStdString());
        if (!hint.empty()) text += QLatin1Char('\n') + QString::fromStdString(hint);
#endif
        MessageBox(this, text, QStringLiteral("提示"), MB_YESNO);
    }
    done(QDialog::Accepted);
}

void DlgComPort::OnCancel() {
    g_bPortDlgOpen = 0;
    done(QDialog::Rejected);
}

void DlgComPort::reject() {
    OnCancel();
}

void DlgComPort::closeEvent(QCloseEvent* event) {
    g_bPortDlgOpen = 0;
    QDialog::closeEvent(event);
}

void DlgComPort::SetPortEnumerator(std::function<QStringList()> enumerate) {
    g_enumerator = std::move(enumerate);
}

QStringList DlgComPort::EnumerateSerialPorts() {
    if (g_enumerator) return g_enumerator();
    QStringList names;
#ifdef _WIN32
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\DeviceMap\\SerialComm", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[257];
        DWORD nameLength = 256;
        BYTE data[258] = {};
        DWORD dataLength = 256;
        DWORD type = 0;
        if (RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        names << QString::fromWCharArray(reinterpret_cast<const wchar_t*>(data));
    }
    RegCloseKey(key);
#else
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names << info.systemLocation();
    // The stable names of USB adapters, which keep pointing at the same adapter across replugs.
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    for (const QFileInfo& link :
         byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        if (!names.contains(link.absoluteFilePath())) names << link.absoluteFilePath();
    // Pseudo-terminals and symbolic links are not listed by the system: add the stored device.
    const QString stored = QString::fromStdString(GetSerialPortPath());
    if (!stored.isEmpty() && QFileInfo::exists(stored) && !names.contains(stored)) names << stored;
#endif
    return names;
}
