(window.ran ||= []).push('plain');
