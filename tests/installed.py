"""What an install puts in place, under its prefix: the README promises
each of these. Shared by the scripts' and the package's suites."""

APP_ID = "org.velquorin.Velquorin"

INSTALLED = (
    "bin/velquorin",
    "share/applications/%s.desktop" % APP_ID,
    "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
    "share/icons/hicolor/256x256/apps/%s.png" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
    "share/man/man1/velquorin.1.gz",
    "share/doc/velquorin/changelog.gz",
    "share/doc/velquorin/copyright",
)
