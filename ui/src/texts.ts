// Every text the page shows, written once.

import identity from "../../resources/identity.json" with { type: "json" };

// The application's identity is shared with the native side.
export const PRODUCT_NAME: string = identity.productName;
export const SUBTITLE = "Скачивание видео";

export const IDLE_STATUS = "Вставьте ссылку, чтобы начать загрузку";
export const FETCHING_INFO_STATUS = "Получение информации о видео...";
export const START_FAILED_STATUS = "Ошибка при загрузке";
export const EMPTY_LINK_ERROR = "Укажите ссылку на видео";

export const HINT_EXTRACTING = "Подготавливаем запрос к видео...";
export const HINT_SLOW_WEBPAGE = "Сайт отвечает медленно, получаем страницу видео...";
export const HINT_RETRYING = "Сайт не ответил вовремя, повторяем запрос...";

export const LINK_PLACEHOLDER = "Укажите ссылку на видео";
export const START_BUTTON = "Скачать";
export const CANCEL_BUTTON = "Отмена";

export const FINISHING = "Завершение...";
export const REMAINING_PREFIX = "Осталось: ";
export const SPEED_PREFIX = "Скорость: ";
export const UNKNOWN_SPEED = "—";

export const SAVED_LABEL = "Загрузка завершена:";
export const DOWNLOAD_ANOTHER_BUTTON = "Скачать другое видео";

export const LOG_HEADING = `Лог ${PRODUCT_NAME}`;
export const CLOSE_LOG = "Закрыть лог";
export const OPEN_LOG_FILE = "Открыть файл лога";
export const COPY_LOG = "Скопировать лог";
export const EMPTY_LOG = "Лог пока пуст";

// Only seen when the page is opened in a plain browser, without the application around it.
export const NO_HOST_ERROR = "Страница открыта вне приложения: команды Кадрона недоступны";
