// The login window with real widgets, driven by keys and clicks, on a real SQLite database.

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"

#include "login/loginfrm.h"
#include "toolkit/lineedit.h"
#include "toolkit/pictures.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontInfo>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <functional>
#include <optional>

namespace {

const char *const Users = "INSERT INTO user_info VALUES ('张三', '20230001', 3), ('  ', 'b', 1);";

const QString LockOut = QStringLiteral("用户名或密码3次错误,登录窗口将关闭！");
const QString Welcome = QStringLiteral("您是合法用户！");

// Runs the application's event loop until something ends it, or ends it with 1 after `guardMs`.
// The guard timer lives in this call, so it cannot fire later, inside another test's dialogs.
int execGuarded(int guardMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(guardMs);
    return QApplication::exec();
}

// The guard ends with its call: a loop that runs on past its time in a later test is not cut.
TEST(ExecGuarded, TheGuardEndsWithTheCall)
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    EXPECT_EQ(execGuarded(50), 0);
    QEventLoop later;
    QTimer::singleShot(200, &later, [&] { later.exit(0); });
    EXPECT_EQ(later.exec(), 0);
}

class LoginWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db.exec(UserTable + Users);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    template <typename T>
    T *child(const char *name)
    {
        T *w = window.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit *namebox() { return child<QLineEdit>("namebox"); }
    QLineEdit *pwdbox() { return child<QLineEdit>("pwdbox"); }
    QPushButton *login() { return child<QPushButton>("BitBtn1"); }
    QPushButton *cancel() { return child<QPushButton>("BitBtn2"); }

    // Types text as a user would: Latin characters as key presses, Chinese ones through the
    // input method, which commits them to the box.
    static void type(QWidget *box, const QString &text)
    {
        for (QChar c : text) {
            if (c.unicode() < 0x80) {
                QTest::keyClick(box, char(c.unicode()));
            } else {
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QApplication::sendEvent(box, &commit);
            }
        }
    }

    // Types a name over whatever is selected in the focused name box, Tab, the password, Enter.
    void attempt(const QString &name, const QString &password)
    {
        ASSERT_TRUE(namebox()->hasFocus());
        type(namebox(), name);
        QTest::keyClick(namebox(), Qt::Key_Tab);
        ASSERT_TRUE(pwdbox()->hasFocus());
        type(pwdbox(), password);
        QTest::keyClick(pwdbox(), Qt::Key_Return);
        // The focus comes back once the window is active again after the message box.
        (void)QTest::qWaitFor([&] { return !window.isVisible() || namebox()->hasFocus(); }, 2000);
    }

    SqliteFixture db;
    Tloginfrm window;
};

struct Flow
{
    const char *label;
    std::vector<std::pair<QString, QString>> attempts;
    std::vector<SeenBox> boxes;
    bool open;        // the window is still open afterwards
    int trycount;
};

const QString Wrong = QStringLiteral("密码错误!");
const std::vector<Flow> flows = {
    {"one refusal", {{QStringLiteral("张三"), QStringLiteral("x")}}, {errorBox(Wrong)}, true, 2},
    {"two refusals", {{QStringLiteral("张三"), QStringLiteral("x")}, {QStringLiteral("李四"), QString()}},
     {errorBox(Wrong), errorBox(QStringLiteral("用户名李四错误!"))}, true, 1},
    {"three refusals lock out",
     {{QStringLiteral("张三"), QStringLiteral("x")}, {QStringLiteral("张三"), QStringLiteral("y")},
      {QStringLiteral("张三"), QStringLiteral("z")}},
     {errorBox(Wrong), errorBox(Wrong), errorBox(Wrong), infoBox(LockOut)}, false, 1},
    {"accepted at once", {{QStringLiteral("张三"), QStringLiteral("20230001")}}, {infoBox(Welcome)}, false, 3},
    {"accepted with two left",
     {{QStringLiteral("张三"), QStringLiteral("x")}, {QStringLiteral("张三"), QStringLiteral("20230001")}},
     {errorBox(Wrong), infoBox(Welcome)}, false, 2},
    {"accepted with one left",
     {{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("张三"), QStringLiteral("x")},
      {QStringLiteral("张三"), QStringLiteral("20230001")}},
     {errorBox(QStringLiteral("用户名a错误!")), errorBox(Wrong), infoBox(Welcome)}, false, 1},
    {"a name of blanks is looked up as typed", {{QStringLiteral("  "), QStringLiteral("b")}}, {infoBox(Welcome)}, false, 3},
};

class AttemptFlow : public LoginWindow, public ::testing::WithParamInterface<Flow>
{
};

TEST_P(AttemptFlow, MessagesAndStateAfterEachAttempt)
{
    const Flow &flow = GetParam();
    BoxAnswerer answerer;
    for (const auto &[name, password] : flow.attempts) {
        attempt(name, password);
        if (!window.isVisible())
            break;
        // After a refusal: no password left, the name selected in the focused name box.
        EXPECT_EQ(pwdbox()->text(), QString());
        EXPECT_TRUE(namebox()->hasFocus());
        EXPECT_EQ(namebox()->selectedText(), name);
        EXPECT_EQ(username, name);
        EXPECT_EQ(userpwd, password);
    }
    EXPECT_EQ(answerer.seen, flow.boxes);
    EXPECT_EQ(window.isVisible(), flow.open);
    EXPECT_EQ(trycount, flow.trycount);
}

INSTANTIATE_TEST_SUITE_P(Window, AttemptFlow, ::testing::ValuesIn(flows), [](const auto &info) {
    std::string s = info.param.label;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
});

TEST_F(LoginWindow, FirstAppearance)
{
    EXPECT_EQ(namebox()->text(), QString());
    EXPECT_EQ(pwdbox()->text(), QString());
    EXPECT_TRUE(namebox()->hasFocus());
    EXPECT_FALSE(login()->isEnabled());
    EXPECT_EQ(trycount, 3);
    const QRect screen = window.screen()->availableGeometry();
    EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(LoginWindow, LoginButtonFollowsTheNameBox)
{
    BoxAnswerer answerer;
    QTest::keyClicks(namebox(), QStringLiteral("x"));
    EXPECT_TRUE(login()->isEnabled());
    QTest::keyClick(namebox(), Qt::Key_Backspace);
    EXPECT_FALSE(login()->isEnabled());
    // Enter with the button disabled does nothing, in either box.
    QTest::keyClick(namebox(), Qt::Key_Return);
    QTest::keyClick(namebox(), Qt::Key_Tab);
    QTest::keyClicks(pwdbox(), QStringLiteral("p"));
    QTest::keyClick(pwdbox(), Qt::Key_Enter);
    // A lookup runs in the key's own handler, and a box it shows is modal there: with the keys
    // handled and what they posted delivered, no box is up and none was.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_EQ(trycount, 3);
    EXPECT_TRUE(window.isVisible());
    // Blanks count as text.
    QTest::keyClick(pwdbox(), Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClicks(namebox(), QStringLiteral(" "));
    EXPECT_TRUE(login()->isEnabled());
}

TEST_F(LoginWindow, TabOrderSkipsTheDisabledLoginButton)
{
    const auto order = [&](int steps) {
        std::vector<QString> seen;
        for (int i = 0; i < steps; ++i) {
            seen.push_back(QApplication::focusWidget()->objectName());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return seen;
    };
    EXPECT_EQ(order(3), (std::vector<QString>{QStringLiteral("namebox"), QStringLiteral("pwdbox"),
                                              QStringLiteral("BitBtn2")}));
    ASSERT_TRUE(namebox()->hasFocus());
    QTest::keyClicks(namebox(), QStringLiteral("x"));
    EXPECT_EQ(order(5), (std::vector<QString>{QStringLiteral("namebox"), QStringLiteral("pwdbox"),
                                              QStringLiteral("BitBtn1"), QStringLiteral("BitBtn2"),
                                              QStringLiteral("namebox")}));
}

TEST_F(LoginWindow, EscapeLeavesTheWindowOpen)
{
    QTest::keyClick(namebox(), Qt::Key_Escape);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(LoginWindow, PasswordBoxMasksAndTakesEightCharacters)
{
    QTest::keyClick(namebox(), Qt::Key_Tab);
    QTest::keyClicks(pwdbox(), QStringLiteral("123456789"));
    EXPECT_EQ(pwdbox()->text(), u"12345678");
    EXPECT_EQ(pwdbox()->displayText(), u"********");
    // Input methods stay off: hidden text, no prediction.
    EXPECT_TRUE(pwdbox()->inputMethodHints() & Qt::ImhHiddenText);
    EXPECT_TRUE(pwdbox()->inputMethodHints() & Qt::ImhNoPredictiveText);
    EXPECT_TRUE(namebox()->testAttribute(Qt::WA_InputMethodEnabled));
}

// What reaches the platform's accessibility (a screen reader) as the boxes' text changes.
std::vector<std::pair<QString, QString>> heardText;   // (box, inserted or removed text)
void hearText(QAccessibleEvent *event)
{
    const QString box = event->object() ? event->object()->objectName() : QString();
    if (event->type() == QAccessible::TextInserted)
        heardText.emplace_back(box, static_cast<QAccessibleTextInsertEvent *>(event)->textInserted());
    else if (event->type() == QAccessible::TextRemoved)
        heardText.emplace_back(box, static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved());
    else if (event->type() == QAccessible::TextUpdated)
        heardText.emplace_back(box, static_cast<QAccessibleTextUpdateEvent *>(event)->textRemoved() + u'|'
                                        + static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted());
}

TEST_F(LoginWindow, ScreenReaderHearsMasksForThePassword)
{
    // As the program does at start-up, with this test's ear where the platform's would be.
    QAccessible::installUpdateHandler(hearText);
    toolkit::maskPasswordEvents();
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    ASSERT_NE(platform, nullptr);
    platform->setActive(true);
    heardText.clear();

    type(namebox(), QStringLiteral("ab"));
    QTest::keyClick(namebox(), Qt::Key_Tab);
    type(pwdbox(), QStringLiteral("Se7"));
    QTest::keyClick(pwdbox(), Qt::Key_Backspace);
    pwdbox()->selectAll();
    type(pwdbox(), QStringLiteral("x"));
    platform->setActive(false);

    std::vector<std::pair<QString, QString>> password, name;
    for (const auto &heard : heardText)
        (heard.first == u"pwdbox" ? password : name).push_back(heard);
    const auto entry = [](const char *text) { return std::pair(QStringLiteral("pwdbox"), QString::fromUtf8(text)); };
    // Three typed, one erased, two replaced by one.
    EXPECT_EQ(password, (std::vector{entry("*"), entry("*"), entry("*"), entry("*"), entry("**"), entry("*")}));
    EXPECT_EQ(name, (std::vector{std::pair(QStringLiteral("namebox"), QStringLiteral("a")),
                                 std::pair(QStringLiteral("namebox"), QStringLiteral("b"))}));
}

TEST_F(LoginWindow, RefusedPasswordIsNotOneUndoAway)
{
    BoxAnswerer answerer;
    attempt(QStringLiteral("张三"), QStringLiteral("secret"));
    QTest::keyClick(namebox(), Qt::Key_Tab);
    QTest::keyClick(pwdbox(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(pwdbox()->text(), QString());
    EXPECT_FALSE(pwdbox()->isUndoAvailable());
}

TEST_F(LoginWindow, FocusFromTheKeyboardSelectsTheText)
{
    QTest::keyClicks(namebox(), QStringLiteral("abc"));
    QTest::keyClick(namebox(), Qt::Key_Tab);
    QTest::keyClicks(pwdbox(), QStringLiteral("pw"));
    QTest::keyClick(pwdbox(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(namebox()->selectedText(), u"abc");
    QTest::mouseClick(pwdbox(), Qt::LeftButton, {}, QPoint(2, 10));
    EXPECT_TRUE(pwdbox()->hasFocus());
    EXPECT_EQ(pwdbox()->selectedText(), QString());
}

TEST_F(LoginWindow, CancelEndsTheApplication)
{
    BoxAnswerer answerer;
    attempt(QStringLiteral("张三"), QStringLiteral("x"));
    // The cancel button ends the application's event loop at once, after refusals too.
    QTimer::singleShot(0, cancel(), [&] { QTest::mouseClick(cancel(), Qt::LeftButton); });
    EXPECT_EQ(execGuarded(5000), 0);
    EXPECT_EQ(answerer.seen, std::vector<SeenBox>{errorBox(Wrong)});
}

// Enter, on the main keyboard or the keypad, clicks the button that has the focus: the login
// button looks the name up, the cancel button ends the application without a lookup.
TEST_F(LoginWindow, EnterClicksTheFocusedButton)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        // Ending the application closed the window: open it again.
        if (!window.isVisible()) {
            window.show();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        }
        BoxAnswerer answerer;
        ASSERT_TRUE(namebox()->hasFocus());
        type(namebox(), QStringLiteral("张三"));
        QTest::keyClick(namebox(), Qt::Key_Tab);
        QTest::keyClicks(pwdbox(), QStringLiteral("x"));
        QTest::keyClick(pwdbox(), Qt::Key_Tab);
        ASSERT_TRUE(login()->hasFocus());
        QTest::keyClick(login(), key);
        EXPECT_EQ(answerer.seen, std::vector<SeenBox>{errorBox(Wrong)});
        EXPECT_EQ(trycount, 2);

        ASSERT_TRUE(QTest::qWaitFor([&] { return namebox()->hasFocus(); }, 2000));
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(cancel()->hasFocus());
        QTimer::singleShot(0, cancel(), [&] { QTest::keyClick(cancel(), key); });
        EXPECT_EQ(execGuarded(5000), 0);
        EXPECT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(trycount, 2);
    }
}

// The window's description, held against the widgets.
TEST_F(LoginWindow, Layout)
{
    EXPECT_EQ(window.objectName(), u"loginfrm");
    EXPECT_EQ(window.windowTitle(), u"登录");
    EXPECT_EQ(window.size(), QSize(323, 150));
    EXPECT_EQ(window.minimumSize(), QSize(323, 150));
    EXPECT_EQ(window.maximumSize(), QSize(323, 150));
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint));
    // The form's "宋体" 9 pt, as the Song-style font that scripts/install-deps installs: set
    // by that name, so that Qt need not search every font for a fallback.
    EXPECT_EQ(window.font().family(), u"AR PL UMing CN");
    EXPECT_EQ(window.font().pointSize(), 9);
    EXPECT_EQ(QFontInfo(window.font()).family(), u"AR PL UMing CN");
    window.setFont(QFont(QStringLiteral("宋体"), 12));
    EXPECT_EQ(window.font().family(), u"AR PL UMing CN");
    EXPECT_EQ(window.font().pointSize(), 12);

    struct Control
    {
        const char *name;
        const char *parent;
        QRect at;
        QString text;
    };
    const std::vector<Control> controls = {
        {"GroupBox1", "loginfrm", {8, 8, 305, 105}, QString()},
        {"Image1", "GroupBox1", {8, 24, 48, 48}, QString()},
        {"Label1", "GroupBox1", {64, 27, 48, 12}, QStringLiteral("用户名：")},
        {"Label2", "GroupBox1", {64, 59, 48, 12}, QStringLiteral("密  码：")},
        {"namebox", "GroupBox1", {128, 24, 150, 20}, QString()},
        {"pwdbox", "GroupBox1", {128, 56, 150, 20}, QString()},
        {"BitBtn1", "loginfrm", {80, 120, 80, 25}, QStringLiteral("登录")},
        {"BitBtn2", "loginfrm", {184, 120, 80, 25}, QStringLiteral("取消")},
    };
    for (const Control &c : controls) {
        SCOPED_TRACE(c.name);
        QWidget *w = child<QWidget>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        EXPECT_EQ(w->geometry(), c.at);
        EXPECT_EQ(w->font(), window.font());
        if (auto *label = qobject_cast<QLabel *>(w); label && !c.text.isNull()) {
            EXPECT_EQ(label->text(), c.text);
        }
        if (auto *button = qobject_cast<QPushButton *>(w)) {
            EXPECT_EQ(button->text(), c.text);
        }
    }
    EXPECT_EQ(child<QGroupBox>("GroupBox1")->title(), QString());
    EXPECT_EQ(child<QLabel>("Label1")->buddy(), namebox());
    EXPECT_EQ(child<QLabel>("Label2")->buddy(), pwdbox());
    EXPECT_EQ(namebox()->maxLength(), std::numeric_limits<int>::max());
    EXPECT_EQ(pwdbox()->maxLength(), 8);
    EXPECT_EQ(pwdbox()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(login()->isDefault());
    EXPECT_FALSE(cancel()->isDefault());

    // The pictures: the key with its silver made transparent, the buttons' two images.
    const QPixmap key = child<QLabel>("Image1")->pixmap();
    EXPECT_EQ(key.size(), QSize(48, 48));
    EXPECT_EQ(key.toImage().pixelColor(0, 47).alpha(), 0);
    const auto image = [](const QPixmap &p) { return p.toImage().convertToFormat(QImage::Format_ARGB32); };
    const QImage ok = image(toolkit::transparentPixmap(QStringLiteral(":/ok.bmp")));
    ASSERT_EQ(ok.size(), QSize(36, 18));
    EXPECT_EQ(image(login()->icon().pixmap(QSize(18, 18), QIcon::Normal)), ok.copy(0, 0, 18, 18));
    EXPECT_EQ(image(login()->icon().pixmap(QSize(18, 18), QIcon::Disabled)), ok.copy(18, 0, 18, 18));
    EXPECT_EQ(image(cancel()->icon().pixmap(QSize(18, 18), QIcon::Normal)),
              image(toolkit::transparentPixmap(QStringLiteral(":/cancel.bmp"))).copy(0, 0, 18, 18));
}

// The pictures the window shows suit the screen's pixel ratio: drawn at twice the size on a
// screen at 200% (the test runs once more with QT_SCALE_FACTOR=2).
TEST_F(LoginWindow, PicturesForTheScreensPixelRatio)
{
    const qreal ratio = window.devicePixelRatioF();
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == u"2") {
        EXPECT_EQ(ratio, 2);
    }
    const auto image = [](const QPixmap &p) { return p.toImage().convertToFormat(QImage::Format_ARGB32); };
    const QPixmap key = child<QLabel>("Image1")->pixmap();
    EXPECT_EQ(key.devicePixelRatio(), ratio >= 2 ? 2 : 1);
    EXPECT_EQ(image(key), image(toolkit::transparentPixmap(QStringLiteral(":/key.bmp"), ratio)));
    EXPECT_EQ(key.deviceIndependentSize(), QSizeF(48, 48));
    const std::vector<std::pair<QPushButton *, QString>> buttons = {{login(), QStringLiteral(":/ok.bmp")},
                                                                    {cancel(), QStringLiteral(":/cancel.bmp")}};
    for (const auto &[button, file] : buttons) {
        SCOPED_TRACE(file.toStdString());
        const QImage strip = image(toolkit::transparentPixmap(file, 2));
        ASSERT_EQ(strip.size(), QSize(72, 36));
        EXPECT_EQ(image(button->icon().pixmap(QSize(18, 18), 2.0, QIcon::Normal)), strip.copy(0, 0, 36, 36));
        EXPECT_EQ(image(button->icon().pixmap(QSize(18, 18), 2.0, QIcon::Disabled)), strip.copy(36, 0, 36, 36));
    }
}

// Each picture at its 96-dpi size, with its colours and background, and drawn again at twice
// the size: the same palette and background, the shapes drawn finer, not the pixels doubled.
TEST(Pictures, AtTheirSizeAndAtTwiceIt)
{
    struct Picture
    {
        const char *name;
        QSize size;
        int colours;
        QRgb background;
    };
    const std::vector<Picture> pictures = {
        {"key", {48, 48}, 256, qRgb(192, 192, 192)},
        {"ok", {36, 18}, 16, qRgb(128, 128, 0)},
        {"cancel", {36, 18}, 16, qRgb(128, 128, 0)},
        {"logingate", {32, 32}, 16, qRgb(0, 128, 128)},
        {"logingate-48", {48, 48}, 16, qRgb(0, 128, 128)},
    };
    for (const Picture &p : pictures) {
        SCOPED_TRACE(p.name);
        const QString file = QStringLiteral(":/%1.bmp").arg(QLatin1StringView(p.name));
        const QImage one(file);
        const QImage two(toolkit::doubleSizeFile(file));
        ASSERT_FALSE(one.isNull());
        ASSERT_FALSE(two.isNull());
        EXPECT_EQ(one.size(), p.size);
        EXPECT_EQ(two.size(), p.size * 2);
        EXPECT_EQ(one.colorCount(), p.colours);
        EXPECT_EQ(two.colorTable(), one.colorTable());
        EXPECT_EQ(one.pixel(0, one.height() - 1), p.background);
        EXPECT_EQ(two.pixel(0, two.height() - 1), p.background);
        EXPECT_NE(two.convertToFormat(QImage::Format_ARGB32),
                  one.scaled(two.size()).convertToFormat(QImage::Format_ARGB32));

        const QPixmap shown = toolkit::transparentPixmap(file, 2);
        EXPECT_EQ(shown.devicePixelRatio(), 2);
        EXPECT_EQ(shown.size(), p.size * 2);
        EXPECT_EQ(shown.toImage().pixelColor(0, shown.height() - 1).alpha(), 0);
    }

    // The application icon: 32 and 48 pixels, each at twice the size for screens at 200%.
    const QIcon icon = toolkit::transparentIcon({QStringLiteral(":/logingate.bmp"), QStringLiteral(":/logingate-48.bmp")});
    for (const int size : {32, 48}) {
        for (const qreal ratio : {1.0, 2.0}) {
            const QString file = size == 32 ? QStringLiteral(":/logingate.bmp") : QStringLiteral(":/logingate-48.bmp");
            EXPECT_EQ(icon.pixmap(QSize(size, size), ratio).toImage().convertToFormat(QImage::Format_ARGB32),
                      toolkit::transparentPixmap(file, ratio).toImage().convertToFormat(QImage::Format_ARGB32))
                << size << " at " << ratio;
        }
    }
}

// Odd and hostile names, pasted into the name box: looked up and shown literally, compared
// exactly, and the window stays usable.
TEST_F(LoginWindow, HostileNamesArePastedLookedUpAndShownLiterally)
{
    db.exec("INSERT INTO user_info VALUES ('\xC3\xA9', 'e', 5);");   // é, precomposed
    const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
    struct Case
    {
        const char *label;
        QString name;
        QString shown;   // the name as the message shows it
    };
    const std::vector<Case> cases = {
        {"sql", QStringLiteral("' OR '1'='1"), QStringLiteral("' OR '1'='1")},
        {"markup", QStringLiteral("<a href=\"http://x\">y</a>&amp;"), QStringLiteral("<a href=\"http://x\">y</a>&amp;")},
        {"unpaired surrogate", QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b"),
         QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b")},
        {"right-to-left override", QChar(0x202E) + QStringLiteral("abc"), fsi + QChar(0x202E) + QStringLiteral("abc") + pdi},
        {"combining accent, not normalised", QStringLiteral("e") + QChar(0x0301), QStringLiteral("e") + QChar(0x0301)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        window.hide();
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        BoxAnswerer answerer;
        QGuiApplication::clipboard()->setText(c.name);
        QTest::keyClick(namebox(), Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(namebox()->text(), c.name);
        QTest::keyClick(namebox(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return namebox()->hasFocus(); }, 2000));
        EXPECT_EQ(answerer.seen, std::vector<SeenBox>{errorBox(QStringLiteral("用户名") + c.shown + QStringLiteral("错误!"))});
        EXPECT_EQ(trycount, 2);
    }
    // A NUL character: whatever the box keeps of it, the lookup answers and nothing crashes.
    BoxAnswerer answerer;
    QGuiApplication::clipboard()->setText(QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
    QTest::keyClick(namebox(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(namebox(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(namebox(), Qt::Key_Return);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("用户名") + namebox()->text() + QStringLiteral("错误!"));
}

TEST_F(LoginWindow, MillionCharacterNameAnswersPromptlyAndFits)
{
    const QString name = QStringLiteral("x").repeated(1000000);
    QGuiApplication::clipboard()->setText(name);
    QTest::keyClick(namebox(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(namebox()->text().size(), name.size());
    BoxAnswerer answerer;
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(namebox(), Qt::Key_Return);
    // A bound on a stall, not a speed figure (those are scripts/bench's): laid out whole, such a
    // text keeps the window from answering for minutes; shortened, it takes a second or two even
    // under the sanitizers on a loaded machine.
    EXPECT_LT(timer.elapsed(), 20000);
    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox &box = answerer.seen[0];
    EXPECT_TRUE(box.fitsScreen);
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("用户名xxx")));
    EXPECT_TRUE(box.text.endsWith(QStringLiteral("xxx错误!")));
    EXPECT_TRUE(box.text.contains(QChar(0x2026)));
    // Still responsive: the name can be replaced at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return namebox()->hasFocus(); }, 2000));
    QTest::keyClicks(namebox(), QStringLiteral("ok"));
    EXPECT_EQ(namebox()->text(), u"ok");
}

TEST_F(LoginWindow, ShowingAgainResets)
{
    BoxAnswerer answerer;
    attempt(QStringLiteral("张三"), QStringLiteral("x"));
    EXPECT_EQ(trycount, 2);
    window.hide();
    window.show();
    EXPECT_EQ(trycount, 3);
    EXPECT_EQ(namebox()->text(), QString());
    EXPECT_FALSE(login()->isEnabled());
}

} // namespace
