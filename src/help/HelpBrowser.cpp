/*
 * Shows help pages in a text browser, keeping two forms of a page's location: the address string
 * its callers use and the QUrl that QTextBrowser works with. navigate() announces the target,
 * checks it with HelpAddress::isAllowed, records the pair in m_addresses and sets the source; Qt
 * then asks loadResource() for the bytes. onSourceChanged() takes over the new address and title
 * before navigateComplete goes out. doSetSource() and loadResource() repeat the check, because
 * they can be reached without navigate().
 */
#include "help/HelpBrowser.h"

#include "help/ChmArchive.h"
#include "help/HelpAddress.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

namespace {
constexpr qint64 kMaxFileSize = 32ll * 1024 * 1024;
}

HelpBrowser::HelpBrowser(QWidget *parent)
    : QTextBrowser(parent)
{
    // Links are followed by navigate(), which checks them first.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &link) {
        navigate(HelpAddress::resolve(m_address, link.toString()));
    });
    connect(this, &QTextBrowser::sourceChanged, this, &HelpBrowser::onSourceChanged);
}

// DecodedMode takes path and fragment literally, so a "%" in a file name stays one.
// "mk:@MSITStore:/h/a.chm::/p.htm#x" becomes scheme "mk", path "@MSITStore:/h/a.chm::/p.htm" and
// fragment "x".
QUrl HelpBrowser::toUrl(const QString &address)
{
    const HelpAddress::Parts p = HelpAddress::split(address);
    QUrl url;
    if (p.kind == HelpAddress::Parts::Archive) {
        url.setScheme(QStringLiteral("mk"));
        url.setPath(QLatin1String("@MSITStore:") + p.archive + QLatin1String("::") + p.inner, QUrl::DecodedMode);
    } else if (p.kind == HelpAddress::Parts::File) {
        url = QUrl::fromLocalFile(p.inner);
    } else {
        return QUrl(address);
    }
    if (!p.fragment.isEmpty())
        url.setFragment(p.fragment, QUrl::DecodedMode);
    return url;
}

// The recorded string comes first, being exactly what navigate() used; the branches below rebuild
// an address for URLs that were not recorded.
QString HelpBrowser::addressOf(const QUrl &url) const
{
    const auto it = m_addresses.constFind(url);
    if (it != m_addresses.constEnd())
        return *it;
    if (url.scheme() == QLatin1String("mk")) {
        QString a = QLatin1String("mk:") + url.path(QUrl::FullyDecoded);
        if (url.hasFragment())
            a += QLatin1Char('#') + url.fragment(QUrl::FullyDecoded);
        return a;
    }
    if (url.isRelative())
        return HelpAddress::resolve(m_address, url.toString());
    return url.toString();
}

void HelpBrowser::navigate(const QString &address)
{
    QString target = address;
    if (HelpAddress::split(target).kind == HelpAddress::Parts::Invalid && !m_address.isEmpty())
        target = HelpAddress::resolve(m_address, target);

    bool cancel = false;
    // The receiver answers through the pointer to a local variable, so it must be connected
    // directly. It also sees addresses that the check below will refuse.
    emit beforeNavigate(target, &cancel);
    if (cancel)
        return;
    if (!HelpAddress::isAllowed(target))
        return;

    const QUrl url = toUrl(target);
    // Must precede setSource(), during which doSetSource(), loadResource() and onSourceChanged()
    // look the URL up through addressOf().
    m_addresses.insert(url, target);
    setSource(url, QTextDocument::HtmlResource);
    // A page with the same address as the one shown is not loaded again.
    m_address = target;
    emit navigateComplete(target);
}

void HelpBrowser::doSetSource(const QUrl &name, QTextDocument::ResourceType type)
{
    if (!HelpAddress::isAllowed(addressOf(name)))
        return;
    // loadResource() makes its "not found" page for HtmlResource alone, so an unknown type is
    // settled as HTML here.
    QTextBrowser::doSetSource(name, type == QTextDocument::UnknownResource ? QTextDocument::HtmlResource : type);
}

void HelpBrowser::onSourceChanged(const QUrl &url)
{
    // Back changes the page without navigate(), so the address has to be taken from the URL.
    m_address = addressOf(url);
    const QString t = documentTitle();
    if (t != m_title) {
        m_title = t;
        setAccessibleDescription(t);
        emit titleChange(t);
    }
}

bool HelpBrowser::event(QEvent *event)
{
    const bool handled = QTextBrowser::event(event);
    switch (event->type()) {
    case QEvent::Paint:
        // The frame around the page is the browser's own; the page
        // (the viewport) lies inside it.
        if (hasFocus()) {
            QPainter p(this);
            p.setPen(QPen(palette().color(QPalette::Highlight), 2));
            p.setBrush(Qt::NoBrush);
            // A 2-pixel pen is centred on its line, so the inset of 1 keeps the outline inside the
            // widget: at a width of 100 the strokes cover 0 to 2 and 98 to 100.
            p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        update();
        break;
    default:
        break;
    }
    return handled;
}

QVariant HelpBrowser::loadResource(int type, const QUrl &name)
{
    // An empty (but not null) answer: a null one would make the document
    // read local files by itself.
    const QVariant nothing = QVariant(QByteArray(""));
    QString address;
    if (name.isRelative())
        address = HelpAddress::resolve(addressOf(source()), name.toString());
    else
        address = addressOf(name);
    if (!HelpAddress::isAllowed(address))
        return nothing;

    // A missing page gets a readable message; a missing picture gets empty bytes, because HTML
    // text is no picture data.
    const bool page = type == QTextDocument::HtmlResource;
    const HelpAddress::Parts p = HelpAddress::split(address);
    if (p.kind == HelpAddress::Parts::Archive) {
        const auto archive = ChmArchive::shared(p.archive);
        if (!archive)
            return page ? QVariant(notFoundPage(p.archive)) : nothing;
        if (auto bytes = archive->read(p.inner))
            return *bytes;
        return page ? QVariant(notFoundPage(p.inner.mid(1))) : nothing;
    }
    if (p.kind == HelpAddress::Parts::File) {
        QFile f(p.inner);
        if (QFileInfo(f).isFile() && f.size() <= kMaxFileSize && f.open(QIODevice::ReadOnly))
            return f.readAll();
        return page ? QVariant(notFoundPage(QFileInfo(p.inner).fileName())) : nothing;
    }
    return nothing;
}

QByteArray HelpBrowser::notFoundPage(const QString &what) const
{
    return QStringLiteral("<html><head><title>Page not found</title></head><body>"
                          "<h3>Page not found</h3><p>%1 is not available.</p></body></html>")
        .arg(what.toHtmlEscaped())
        .toUtf8();
}
