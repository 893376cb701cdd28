import { describe, expect, it } from 'vitest';

import { panelContentText, renderPanelContent } from './panelContent';

describe('renderPanelContent', () => {
  it.each([
    ['bold', '使用优惠码 **PELIO10** 享九折。', '<p>使用优惠码 <strong>PELIO10</strong> 享九折。</p>'],
    ['line breaks as written', '第一行\n第二行', '<p>第一行<br>第二行</p>'],
    ['a list and a heading', '## 维护\n\n- 香港 02\n- 东京 01', '<h2>维护</h2>\n<ul>\n<li>香港 02</li>\n<li>东京 01</li>\n</ul>'],
    ['HTML alone', '<p>香港 02 节点今晚 23:00 维护一小时。</p>', '<p>香港 02 节点今晚 23:00 维护一小时。</p>'],
    ['HTML inside Markdown', '**注意** <u>今晚</u>', '<p><strong>注意</strong> <u>今晚</u></p>'],
    ['a "<" that is no tag', 'a < b', '<p>a &lt; b</p>'],
  ])('renders %s', (_name, content, html) => {
    expect(renderPanelContent(content)).toBe(html);
  });

  it('opens the panel\'s links outside the page', () => {
    const html = renderPanelContent('[文档](https://panel.test/doc)');
    expect(html).toContain('href="https://panel.test/doc"');
    expect(html).toContain('target="_blank"');
    expect(html).toContain('rel="noopener noreferrer"');
  });

  // A notice is the panel's text: whatever it holds, nothing of it runs, loads a frame, takes
  // the page's styles or leads to a script address.
  it.each([
    ['a Markdown link to script', '[点我](javascript:window.__ran=1)'],
    ['an entity-hidden script link', '[点我](&#x6A;avascript:window.__ran=1)'],
    ['a tab-split script link in HTML', '<a href="jav&#x09;ascript:window.__ran=1">x</a>'],
    ['an autolink to script', '<javascript:window.__ran=1>'],
    ['a data page link', '[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
    ['a script element', '**hi**\n\n<script>window.__ran=1</script>'],
    ['an image that runs on error', '![x](x "t\\" onerror=\\"window.__ran=1")\n<img src=x onerror="window.__ran=1">'],
    ['SVG with script', '<svg><script>window.__ran=1</script><a xlink:href="javascript:1"><text>x</text></a></svg>'],
    ['a frame and a form', '<iframe src="http://127.0.0.1:1/"></iframe><form action="/x"><input name="p"></form>'],
    ['a layer over the page', '<div class="fixed inset-0 z-50" style="position:fixed">请重新登录</div>'],
    ['a style element', '<style>body{display:none}</style>text'],
  ])('keeps nothing active of %s', (_name, content) => {
    const holder = document.createElement('template');
    holder.innerHTML = renderPanelContent(content);
    const elements = [...holder.content.querySelectorAll('*')];
    expect(elements.map((element) => element.localName)).not.toContain('script');
    expect(holder.content.querySelector('iframe, form, input, style, object, embed')).toBeNull();
    for (const element of elements) {
      for (const { name, value } of element.attributes) {
        expect(name, element.outerHTML).not.toMatch(/^on|^class$|^style$|^id$/i);
        expect(value.replace(/[\s\u0000-\u001f]/g, ''), element.outerHTML).not.toMatch(/^(javascript|vbscript|data):/i);
      }
    }
  });

  it('answers nothing for no content', () => {
    expect(renderPanelContent('')).toBe('');
    expect(renderPanelContent(null)).toBe('');
  });
});

describe('panelContentText', () => {
  it.each([
    ['Markdown', '使用优惠码 **PELIO10** 享九折。', '使用优惠码 PELIO10 享九折。'],
    ['HTML', '<p>维护 <b>今晚</b></p><script>x()</script>', '维护 今晚'],
    ['lines and a list', '# 标题\n\n- 一\n- 二', '标题 一 二'],
  ])('reads %s as the reader sees it', (_name, content, text) => {
    expect(panelContentText(content)).toBe(text);
  });
});
