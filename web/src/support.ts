// What keeps this browser from reaching the device, if anything: a phone or
// tablet (no USB device access at all), an address the browser gives no WebHID
// on (plain http other than this computer), or a browser without WebHID. The
// page shows the notice instead of controls it could not use.

export type Lack = 'phone' | 'address' | 'browser';

export interface Notice {
  lack: Lack;
  title: string;
  text: string;
}

const NOTICES: Record<Lack, Omit<Notice, 'lack'>> = {
  phone: {
    title: '手机和平板不能更新设备',
    text: '手机和平板上的浏览器不能通过 USB 连接设备。请在电脑上用 Chrome 或 Edge 打开本页，再用 USB 线连接设备。',
  },
  address: {
    title: '请用 https 地址打开本页',
    text: '浏览器只在 https:// 开头的地址（或本机地址）上允许网页连接设备。本页现在的地址不是 https，请改用 https:// 开头的地址打开本页。',
  },
  browser: {
    title: '此浏览器不能连接设备',
    text: '此浏览器不支持 WebHID，网页无法连接设备。请在电脑上用 Chrome 或 Edge 打开本页。',
  },
};

interface Browser {
  userAgent: string;
  mobile: boolean | undefined;
  secure: boolean;
  hid: boolean;
}

export function lackOf(b: Browser): Lack | null {
  if (b.mobile === true || /Android|iPhone|iPad|iPod|Mobile/i.test(b.userAgent)) return 'phone';
  if (!b.secure) return 'address';
  if (!b.hid) return 'browser';
  return null;
}

export function noticeOf(lack: Lack): Notice {
  return {lack, ...NOTICES[lack]};
}

export function thisBrowser(): Browser {
  const nav = navigator as Navigator & {hid?: HID; userAgentData?: {mobile?: boolean}};
  return {userAgent: nav.userAgent, mobile: nav.userAgentData?.mobile, secure: window.isSecureContext, hid: !!nav.hid};
}
