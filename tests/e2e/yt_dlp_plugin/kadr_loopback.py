# Test-only yt-dlp plugin. The application always asks yt-dlp to impersonate Chrome, which needs a
# library Debian's yt-dlp lacks. This request handler accepts the "chrome" target and sends plain
# requests: it impersonates nothing and is only ever installed into a test HOME.
from yt_dlp.networking._urllib import UrllibRH
from yt_dlp.networking.common import register_rh
from yt_dlp.networking.impersonate import ImpersonateRequestHandler, ImpersonateTarget


@register_rh
class KadrLoopbackRH(ImpersonateRequestHandler, UrllibRH):
    RH_NAME = 'kadr_loopback'
    _SUPPORTED_IMPERSONATE_TARGET_MAP = {ImpersonateTarget('chrome'): 'chrome'}

    def _check_extensions(self, extensions):
        super()._check_extensions(extensions)
        extensions.pop('impersonate', None)


from yt_dlp.extractor.common import InfoExtractor


class KadrChattyIE(InfoExtractor):
    # A test page whose extraction talks a lot: /chatty/N/NAME prints one long line and N numbered
    # lines in one go, then gives the loopback server's file NAME.
    IE_NAME = 'kadr_chatty'
    _VALID_URL = r'https?://127\.0\.0\.1:(?P<port>\d+)/chatty/(?P<count>\d+)/(?P<name>[^/?#]+)'

    def _real_extract(self, url):
        port, count, name = self._match_valid_url(url).group('port', 'count', 'name')
        self.to_screen('long line: ' + ' '.join(['word'] * 150))
        for i in range(int(count)):
            self.to_screen(f'chatty line {i}')
        return {
            'id': name.rsplit('.', 1)[0],
            'title': name.rsplit('.', 1)[0],
            'url': f'http://127.0.0.1:{port}/{name}',
            'ext': 'mp4',
        }


class KadrTitledIE(InfoExtractor):
    # A test page with a long title: /titled/N/NAME is the loopback server's file NAME under a
    # title of N Cyrillic letters "я".
    IE_NAME = 'kadr_titled'
    _VALID_URL = r'https?://127\.0\.0\.1:(?P<port>\d+)/titled/(?P<count>\d+)/(?P<name>[^/?#]+)'

    def _real_extract(self, url):
        port, count, name = self._match_valid_url(url).group('port', 'count', 'name')
        return {
            'id': name.rsplit('.', 1)[0],
            'title': 'я' * int(count),
            'url': f'http://127.0.0.1:{port}/{name}',
            'ext': 'mp4',
        }
